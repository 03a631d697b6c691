/*
 * Cuts interleaved float input down to its first channel and, unless it is already at the working
 * rate, feeds it to one soxr stream kept from call to call. Both convert() and finish() reach soxr
 * through resample(), which lets it write straight into the caller's vector. framesIn_ and
 * samplesOut_ accumulate over the converter's life, and the whole-file length is settled from
 * those totals rather than block by block. Blocks must therefore come in signal order, and in
 * whole-file mode finish() comes last.
 */
#include "platform/audio/audio_converter.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace mirel::platform::audio {

struct AudioConverter::Resampler {
  soxr_t handle = nullptr;
  double ratio = 1.0;
  ~Resampler() {
    if (handle) soxr_delete(handle);
  }
};

AudioConverter::AudioConverter(double inputRate, int channels, Mode mode)
    : inputRate_(inputRate), channels_(channels), mode_(mode) {
  if (!(std::isfinite(inputRate) && inputRate > 0.0))
    throw std::invalid_argument("AudioConverter: input rate must be positive, got " + std::to_string(inputRate));
  if (channels < 1)
    throw std::invalid_argument("AudioConverter: need at least one channel, got " + std::to_string(channels));
  // An empty resampler_ marks the pass-through case that the other methods test for.
  if (inputRate == kWorkingSampleRate) return;

  // Mono in, mono out: channel 0 is picked before the resampler sees the data.
  auto resampler = std::make_unique<Resampler>();
  resampler->ratio = kWorkingSampleRate / inputRate;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  resampler->handle = soxr_create(inputRate, kWorkingSampleRate, 1, &error, &io, &quality, nullptr);
  if (error || !resampler->handle)
    throw std::runtime_error(std::string("Failed to create audio converter: ") + (error ? error : "unknown error"));
  resampler_ = std::move(resampler);
}

// Defaulted here, where Resampler is complete, because destroying the unique_ptr needs the full
// type.
AudioConverter::~AudioConverter() = default;
AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;

double AudioConverter::delay() const { return resampler_ ? soxr_delay(resampler_->handle) : 0.0; }

std::uint64_t AudioConverter::expectedOutput(std::uint64_t frames) const {
  // Integer rates (every file and device) take the exact floor; a double
  // product can land a hair below a whole number and lose a sample.
  if (std::floor(inputRate_) == inputRate_ && inputRate_ < 1e12) {
    // 128 bits keep frames * 16000 from wrapping, which 64 bits would do past about 1.15e15
    // frames. At 44100 Hz, 1000 frames give 16000000 / 44100 = 362.8, so 362.
    const auto rate = static_cast<unsigned __int128>(inputRate_);
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * 16000u / rate);
  }
  return static_cast<std::uint64_t>(std::floor(kWorkingSampleRate / inputRate_ * static_cast<double>(frames)));
}

std::vector<float> AudioConverter::convert(const float* interleaved, std::size_t frames) {
  std::vector<float> out;
  convert(interleaved, frames, out);
  return out;
}

void AudioConverter::convert(const float* interleaved, std::size_t frames, std::vector<float>& out) {
  if (finished_) throw std::logic_error("AudioConverter: convert after finish");
  if (frames == 0) return;
  const float* mono = interleaved;
  if (channels_ > 1) {
    mono_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) mono_[i] = interleaved[i * static_cast<std::size_t>(channels_)];
    mono = mono_.data();
  }
  // Counted before resampling so that the limit below already includes this block.
  framesIn_ += frames;
  if (!resampler_) {
    out.insert(out.end(), mono, mono + frames);
    samplesOut_ += frames;
    return;
  }
  const std::size_t before = out.size();
  resample(mono, frames, out, false);
  std::uint64_t produced = out.size() - before;
  if (mode_ == Mode::wholeFile) {
    // Never run ahead of the exact total that finish() guarantees.
    const std::uint64_t limit = expectedOutput(framesIn_);
    if (samplesOut_ + produced > limit) {
      // With a limit of 362 and 300 samples already out, a block of 70 is cut to 62.
      produced = limit > samplesOut_ ? limit - samplesOut_ : 0;
      out.resize(before + produced);
    }
  }
  samplesOut_ += produced;
}

std::vector<float> AudioConverter::finish() {
  std::vector<float> out;
  finish(out);
  return out;
}

void AudioConverter::finish(std::vector<float>& out) {
  // Capture stops without flushing: the held-back tail is not worth a
  // partial filter ring-out, and the state stays usable.
  if (mode_ == Mode::stream || finished_) return;
  finished_ = true;
  const std::uint64_t target = expectedOutput(framesIn_);
  if (resampler_) {
    const std::size_t before = out.size();
    resample(nullptr, 0, out, true);
    samplesOut_ += out.size() - before;
  }
  if (samplesOut_ > target) {
    // convert() keeps samplesOut_ within the limit, so any excess came from this flush and the cut
    // cannot reach samples the caller already had in out.
    out.resize(out.size() - static_cast<std::size_t>(samplesOut_ - target));
  } else if (samplesOut_ < target) {
    out.resize(out.size() + static_cast<std::size_t>(target - samplesOut_), 0.0f);
  }
  samplesOut_ = target;
}

void AudioConverter::resample(const float* mono, std::size_t frames, std::vector<float>& out, bool flush) {
  std::size_t left = frames;
  for (;;) {
    // At 32000 Hz, 480 frames ask for 240 + 1024 = 1264 slots; a flush, with nothing left to feed,
    // asks for 1024 a pass.
    const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(left) * resampler_->ratio)) + 1024;
    const std::size_t before = out.size();
    out.resize(before + room);
    std::size_t used = 0, produced = 0;
    const soxr_error_t error =
        soxr_process(resampler_->handle, flush ? nullptr : mono, flush ? 0 : left, flush ? nullptr : &used,
                     out.data() + before, room, &produced);
    // Shrunk before the error check, so a throw leaves no unwritten slots in out.
    out.resize(before + produced);
    if (error) throw std::runtime_error(error);
    if (flush) {
      if (produced == 0) return;
      continue;
    }
    mono += used;
    left -= used;
    // A completely filled buffer may mean soxr has more ready, so the loop goes round again even
    // with no input left.
    if (left == 0 && produced < room) return;
  }
}

}  // namespace mirel::platform::audio
