/*
 * Cleans a sample stream in three stages that keep their state between calls: a biquad high-pass,
 * spectral noise subtraction and a block-wise gain. Noise suppression queues input in pending_;
 * for each 512-sample frame, processFrame() windows, transforms, attenuates and overlap-adds it,
 * and emitFinishedHop() then moves 256 finished samples to ready_, from which callers are served.
 * Those two must alternate, because the accumulators are just one frame long and shift by one hop.
 * The FFTW planner mutex is held for making and destroying plans, not for running them.
 */
#include "audio/audio_preprocessor.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>

#include "base/fftw_planner_lock.h"

namespace mirel::audio {

namespace {

// These constants size the actual work; fftSize is used below only in messages. A real 512-point
// transform has 257 distinct bins.
constexpr std::size_t kFrame = 512;
constexpr std::size_t kHop = 256;
constexpr std::size_t kBins = kFrame / 2 + 1;
constexpr float kWindowSumEpsilon = 1e-8f;

float rms(const float* x, std::size_t n) {
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

}  // namespace

struct AudioPreprocessor::Transforms {
  float* frame = nullptr;         // windowed input frame
  fftwf_complex* spectrum = nullptr;
  float* resynthesis = nullptr;   // inverse transform, not yet scaled
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

AudioPreprocessor::AudioPreprocessor()
    : noiseEstimate_(kBins, 0.0f),
      hannWindow_(kFrame),
      overlapOut_(kFrame, 0.0f),
      overlapWeight_(kFrame, 0.0f),
      ready_(kNoiseSuppressionDelay, 0.0f),
      magnitude_(kBins),
      cleanGain_(kBins) {
  // The cookbook high-pass with Q = sqrt(2), in single precision.
  const float w0 = 2.0f * std::numbers::pi_v<float> * highPassCutoff / sampleRate;
  // 80 Hz at 16 kHz gives w0 = 0.0314 radians. The coefficients are stored as b0, b1, b2, a1, a2,
  // already divided by a0; the three b values sum to zero, so a constant offset is removed.
  const float cosW0 = std::cos(w0);
  const float alpha = std::sin(w0) / (2.0f * std::sqrt(2.0f));
  const float a0 = 1.0f + alpha;
  biquadCoeffs_ = {(1.0f + cosW0) / 2.0f / a0, -(1.0f + cosW0) / a0, (1.0f + cosW0) / 2.0f / a0,
                   -2.0f * cosW0 / a0, (1.0f - alpha) / a0};

  // Periodic Hann scaled to a mean square of 1.
  for (std::size_t n = 0; n < kFrame; ++n) {
    // 0.8165 squared times 1.5, the mean square of 1 - cos, is about 1. Windowing therefore keeps
    // the average level, and the quiet-frame threshold can be applied to the windowed frame.
    hannWindow_[n] = static_cast<float>(
        0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFrame)));
  }

  transforms_ = new Transforms;
  {
    // FFTW's planner, including plan destruction, is not thread-safe, so planning is serialized
    // across its users.
    std::lock_guard lock(base::fftwPlannerMutex());
    transforms_->frame = fftwf_alloc_real(kFrame);
    transforms_->spectrum = fftwf_alloc_complex(kBins);
    transforms_->resynthesis = fftwf_alloc_real(kFrame);
    if (transforms_->frame && transforms_->spectrum) {
      transforms_->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(kFrame), transforms_->frame,
                                                   transforms_->spectrum, FFTW_ESTIMATE);
    }
    if (transforms_->spectrum && transforms_->resynthesis) {
      transforms_->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(kFrame), transforms_->spectrum,
                                                   transforms_->resynthesis, FFTW_ESTIMATE);
    }
  }
  // A failed allocation also ends here, because it leaves its plan null.
  if (!transforms_->forward || !transforms_->inverse) {
    const char* which = transforms_->forward ? "inverse" : "forward";
    std::fprintf(stderr, "AudioPreprocessor: failed to create %s FFT setup for size %lld\n", which,
                 static_cast<long long>(fftSize));
    log_.fault("AudioPreprocessor: failed to create %s FFT setup for size %ld", which, fftSize);
    std::abort();
  }

  log_.info("AudioPreprocessor initialized (HPF=%fHz, AGC target=%f, FFT=%ld)", highPassCutoff,
            agcTargetRMS, fftSize);
}

AudioPreprocessor::~AudioPreprocessor() {
  std::lock_guard lock(base::fftwPlannerMutex());
  fftwf_destroy_plan(transforms_->forward);
  fftwf_destroy_plan(transforms_->inverse);
  fftwf_free(transforms_->frame);
  fftwf_free(transforms_->spectrum);
  fftwf_free(transforms_->resynthesis);
  delete transforms_;
}

std::vector<float> AudioPreprocessor::applyHighPassFilter(std::span<const float> samples) {
  std::vector<float> out(samples.size());
  if (samples.empty()) return out;
  const auto [b0, b1, b2, a1, a2] = biquadCoeffs_;
  float x1 = filterState_[0], x2 = filterState_[1], y1 = filterState_[2], y2 = filterState_[3];
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = y;
  }
  // Saved for the next block, so the filter runs on across block borders without a jump.
  filterState_ = {x1, x2, y1, y2};
  return out;
}

std::vector<float> AudioPreprocessor::applyNoiseSuppression(std::span<const float> samples) {
  std::vector<float> out(samples.size());
  if (samples.empty()) return out;

  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t start = 0;
  // A first call with 1,600 samples runs five frames, at 0 to 1,024, and leaves 320 pending.
  // ready_ then holds 512 + 5 * 256 = 1,792 values, of which 1,600 are returned.
  while (pending_.size() - start >= kFrame) {
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(start), kFrame, transforms_->frame);
    processFrame();
    emitFinishedHop(kHop);
    start += kHop;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));

  // ready_ always holds at least the delay's worth beyond what was given
  // (a sample is finished at most 511 samples after it came in).
  for (float& v : out) {
    v = ready_.front();
    ready_.pop_front();
  }
  return out;
}

std::vector<float> AudioPreprocessor::flushNoiseSuppression() {
  // Complete the last frames with silence so that every sample of the stream
  // has been under both of its frames, then hand out what is held.
  std::size_t remaining = pending_.size();
  std::size_t start = 0;
  while (remaining > 0) {
    float* frame = transforms_->frame;
    // With 320 samples pending, the first pass pads 192 zeros and emits 256; the second starts at
    // 256, holds 64 samples and emits 64. Together with the 192 values in ready_ that makes 512.
    const std::size_t have = std::min(kFrame, pending_.size() - start);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(start), have, frame);
    std::fill(frame + have, frame + kFrame, 0.0f);
    processFrame();
    emitFinishedHop(std::min(kHop, remaining));
    start += std::min(kHop, pending_.size() - start);
    remaining -= std::min(kHop, remaining);
  }

  std::vector<float> held(ready_.begin(), ready_.end());
  pending_.clear();
  std::fill(overlapOut_.begin(), overlapOut_.end(), 0.0f);
  std::fill(overlapWeight_.begin(), overlapWeight_.end(), 0.0f);
  ready_.assign(kNoiseSuppressionDelay, 0.0f);
  return held;
}

std::vector<float> AudioPreprocessor::applyNoiseSuppressionWhole(std::span<const float> samples) {
  std::vector<float> delayed = applyNoiseSuppression(samples);
  std::vector<float> held = flushNoiseSuppression();
  // delayed + held is the cleaned stream behind kNoiseSuppressionDelay zeros.
  std::vector<float> out;
  out.reserve(samples.size());
  // For 1,000 samples, 488 come from delayed and 512 from held. For 100, delayed is all zeros and
  // the last 100 of held are the result.
  const std::size_t skip = std::min(delayed.size(), kNoiseSuppressionDelay);
  out.insert(out.end(), delayed.begin() + static_cast<std::ptrdiff_t>(skip), delayed.end());
  out.insert(out.end(), held.end() - static_cast<std::ptrdiff_t>(samples.size() - out.size()), held.end());
  return out;
}

void AudioPreprocessor::processFrame() {
  float* frame = transforms_->frame;
  for (std::size_t n = 0; n < kFrame; ++n) frame[n] *= hannWindow_[n];
  const float frameRMS = rms(frame, kFrame);

  fftwf_execute(transforms_->forward);
  fftwf_complex* X = transforms_->spectrum;
  for (std::size_t m = 0; m < kBins; ++m) magnitude_[m] = std::hypot(X[m][0], X[m][1]);

  // Update before computing gains: the frame that completes the learning is already cleaned with
  // the result.
  updateNoiseEstimate(frameRMS);

  // Scaling X by cleaned/original magnitude keeps its phase exactly.
  for (std::size_t m = 0; m < kBins; ++m) {
    const float mag = magnitude_[m];
    float cleaned = mag;
    if (noiseEstimateReady_) {
      // With magnitude 1, a noise estimate of 0.3 leaves 0.25; an estimate of 0.5 would give
      // -0.25, so the floor of 0.02 applies.
      cleaned = std::max(mag - overSubtractionFactor * noiseEstimate_[m], spectralFloor * mag);
    }
    cleanGain_[m] = mag > 0 ? cleaned / mag : 0.0f;
  }
  for (std::size_t m = 0; m < kBins; ++m) {
    X[m][0] *= cleanGain_[m];
    X[m][1] *= cleanGain_[m];
  }
  // Bins 0 and 256 are real.
  X[0][1] = 0;
  X[kBins - 1][1] = 0;

  fftwf_execute(transforms_->inverse);
  const float* y = transforms_->resynthesis;
  // FFTW does not normalize: forward plus inverse multiplies by 512. The window is applied a
  // second time here, hence its square in the weight.
  constexpr float kScale = 1.0f / kFrame;
  for (std::size_t n = 0; n < kFrame; ++n) {
    overlapOut_[n] += y[n] * kScale * hannWindow_[n];
    overlapWeight_[n] += hannWindow_[n] * hannWindow_[n];
  }
}

void AudioPreprocessor::updateNoiseEstimate(float frameRMS) {
  const bool quiet = frameRMS < noiseFrameRMSThreshold;
  if (!noiseEstimateReady_) {
    ++totalInitFrameCount_;
    if (quiet) {
      if (noiseInitFrameCount_ == 0) {
        noiseEstimate_ = magnitude_;
      } else {
        const float j = static_cast<float>(noiseInitFrameCount_);
        // A running mean: the fifth quiet frame (j = 4) weighs 0.2 and the previous mean 0.8.
        const float keep = 1.0f - 1.0f / (j + 1.0f);
        const float take = 1.0f / (j + 1.0f);
        for (std::size_t m = 0; m < kBins; ++m) noiseEstimate_[m] = keep * noiseEstimate_[m] + take * magnitude_[m];
      }
      ++noiseInitFrameCount_;
    }
    // Learning ends after 20 quiet frames or 60 in total, about 0.96 s. If none was quiet, the
    // estimate is still zero and nothing is subtracted until later quiet frames raise it.
    if (noiseInitFrameCount_ >= noiseEstimateInitFrames || totalInitFrameCount_ >= noiseEstimateMaxInitFrames) {
      noiseEstimateReady_ = true;
      log_.debug("Noise estimate initialized: %ld noise frames out of %ld total", noiseInitFrameCount_,
                 totalInitFrameCount_);
    }
  } else if (quiet) {
    // Louder frames leave the estimate alone, so speech is not learned as noise.
    const float a = noiseEstimateSmoothingFactor;
    for (std::size_t m = 0; m < kBins; ++m) noiseEstimate_[m] = (1.0f - a) * noiseEstimate_[m] + a * magnitude_[m];
  }
}

void AudioPreprocessor::emitFinishedHop(std::size_t count) {
  // The first hop of the accumulators has now been under all its frames.
  for (std::size_t i = 0; i < count; ++i) {
    // Where two frames overlap, the squared windows sum to between 1.33 and 2.67, so a fixed scale
    // would not do. A stream's first hop has one frame only, whose window starts at 0; the epsilon
    // avoids that division.
    const float w = overlapWeight_[i];
    ready_.push_back(w > kWindowSumEpsilon ? overlapOut_[i] / w : overlapOut_[i]);
  }
  std::copy(overlapOut_.begin() + kHop, overlapOut_.end(), overlapOut_.begin());
  std::copy(overlapWeight_.begin() + kHop, overlapWeight_.end(), overlapWeight_.begin());
  std::fill(overlapOut_.begin() + kHop, overlapOut_.end(), 0.0f);
  std::fill(overlapWeight_.begin() + kHop, overlapWeight_.end(), 0.0f);
}

std::vector<float> AudioPreprocessor::applyAGC(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  if (samples.empty()) return out;
  const float r = rms(samples.data(), samples.size());
  // Near silence passes unchanged and leaves the gain where it was, which also avoids dividing by
  // zero.
  if (r <= 1e-6f) return out;
  // A block at RMS 0.01 asks for gain 6, so a gain of 1 rises to 1.5. A following block at 0.12
  // asks for 0.5, clamped to 1, and the gain falls just to 1.495.
  const float desired = std::clamp(agcTargetRMS / r, agcMinGain, agcMaxGain);
  const float step = currentGain_ < desired ? agcAttackCoeff : agcReleaseCoeff;
  currentGain_ += (desired - currentGain_) * step;
  for (float& v : out) v = std::clamp(v * currentGain_, -1.0f, 1.0f);
  return out;
}

}  // namespace mirel::audio
