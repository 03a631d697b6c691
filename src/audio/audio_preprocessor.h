#pragma once
// Cleans the 16 kHz mono float blocks of one stream for large or noisy rooms:
// an 80 Hz high-pass, spectral noise suppression that learns the room's noise
// from quiet frames, and gain control toward a steady level. Each stage keeps
// its state across calls, so one instance serves exactly one stream, from one
// thread at a time.
//
//   AudioPreprocessor pre;
//   for (auto& block : blocks) {
//     auto out = pre.applyAGC(pre.applyNoiseSuppression(pre.applyHighPassFilter(block)));
//   }
//   auto tail = pre.flushNoiseSuppression();  // once, at the end of the stream
//
// Noise suppression works on a short-time Fourier transform laid on the
// stream (a frame every 256 samples, whatever the call sizes), so its output
// is the cleaned stream delayed by kNoiseSuppressionDelay samples: every call
// returns as many samples as it was given, the first kNoiseSuppressionDelay
// of the stream being zeros, and flushNoiseSuppression() returns the samples
// still held. applyNoiseSuppressionWhole() cleans a whole buffer in one go,
// aligned with its input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/logging.h"

namespace mirel::audio {

class AudioPreprocessor {
 public:
  // Samples between a sample entering noise suppression and its cleaned
  // value leaving it: one frame, enough for every sample to have been under
  // both of its frames before it is returned.
  static constexpr std::size_t kNoiseSuppressionDelay = 512;

  // Plans both transforms; ends the program if a plan cannot be made.
  AudioPreprocessor();
  ~AudioPreprocessor();
  AudioPreprocessor(const AudioPreprocessor&) = delete;
  AudioPreprocessor& operator=(const AudioPreprocessor&) = delete;

  // Second-order high-pass at 80 Hz; consecutive blocks filter as one signal.
  std::vector<float> applyHighPassFilter(std::span<const float> samples);
  // Same length as the input: the cleaned stream delayed by
  // kNoiseSuppressionDelay samples.
  std::vector<float> applyNoiseSuppression(std::span<const float> samples);
  // The kNoiseSuppressionDelay samples still held at the end of a stream
  // (the tail is completed with silence). A later call starts a new stream
  // that keeps the learned noise estimate.
  std::vector<float> flushNoiseSuppression();
  // Noise suppression of a whole stream in one go: exactly as long as the
  // input and aligned with it.
  std::vector<float> applyNoiseSuppressionWhole(std::span<const float> samples);
  // One gain step per block toward agcTargetRMS, output clipped to [-1, 1].
  std::vector<float> applyAGC(std::span<const float> samples);

  // Read-only views of the state, for diagnostics and tests.
  const std::array<float, 5>& biquadCoeffs() const { return biquadCoeffs_; }
  float currentGain() const { return currentGain_; }
  bool noiseEstimateReady() const { return noiseEstimateReady_; }
  std::int64_t noiseInitFrameCount() const { return noiseInitFrameCount_; }
  std::int64_t totalInitFrameCount() const { return totalInitFrameCount_; }
  const std::vector<float>& noiseEstimate() const { return noiseEstimate_; }
  const std::vector<float>& hannWindow() const { return hannWindow_; }

  // Fixed for the life of an instance.
  const float sampleRate = 16000;
  const float highPassCutoff = 80;
  const float agcTargetRMS = 0.06f;
  const float agcMaxGain = 30;
  const float agcMinGain = 1;
  const float agcAttackCoeff = 0.1f;
  const float agcReleaseCoeff = 0.01f;
  const std::int64_t fftSize = 512;
  const std::int64_t hopSize = 256;
  const float overSubtractionFactor = 2.5f;
  const float spectralFloor = 0.02f;
  const float noiseEstimateSmoothingFactor = 0.05f;
  const std::int64_t noiseEstimateInitFrames = 20;
  const std::int64_t noiseEstimateMaxInitFrames = 60;
  const float noiseFrameRMSThreshold = 0.006f;

 private:
  struct Transforms;

  // Analyses, cleans and overlap-adds the frame in frame_; afterwards the
  // first hopSize samples of the accumulators are final and are moved out.
  void processFrame();
  void updateNoiseEstimate(float frameRMS);
  void emitFinishedHop(std::size_t count);

  base::Logger log_{"AudioPreprocessor"};

  std::array<float, 5> biquadCoeffs_{};
  std::array<float, 4> filterState_{};
  float currentGain_ = 1;
  std::vector<float> noiseEstimate_;
  bool noiseEstimateReady_ = false;
  std::int64_t noiseInitFrameCount_ = 0;
  std::int64_t totalInitFrameCount_ = 0;
  std::vector<float> hannWindow_;

  Transforms* transforms_ = nullptr;  // plans and their aligned arrays

  // Streaming state of noise suppression. pending_ holds the stream from the
  // next frame's start on; overlapOut_/overlapWeight_ the overlap-add sums of
  // the hop that the next frame completes; ready_ the finished samples not
  // yet returned, led by the delay's zeros.
  std::vector<float> pending_;
  std::vector<float> overlapOut_;
  std::vector<float> overlapWeight_;
  std::deque<float> ready_;
  std::vector<float> magnitude_;
  std::vector<float> cleanGain_;
};

}  // namespace mirel::audio
