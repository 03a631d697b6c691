/*
 * Turns raw samples into the log-mel arrays that the encoder model takes. Both constructors refuse
 * a window or filter matrix of the wrong size, so computeLogMel can index them without further
 * checks. Each frame is windowed, transformed, reduced to magnitudes, multiplied by the filters
 * and logged into one output row. The object is only read after construction; calls also share one
 * FFTW plan, while the work buffers belong to each call.
 */
#include "transcription/embedding_gemma/embedding_gemma_audio.h"

#include <cblas.h>
#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/fftw_planner_lock.h"
#include "base/task_pool.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {

namespace fs = std::filesystem;
using platform::coreml::ElementType;
using platform::coreml::MultiArray;

namespace {

// fftwf_malloc'd, so every buffer has the alignment the plan was made for.
struct FftwBuffer {
  void* data;
  explicit FftwBuffer(std::size_t bytes) : data(fftwf_malloc(bytes)) {
    if (!data) throw std::bad_alloc();
  }
  ~FftwBuffer() { fftwf_free(data); }
};

// One 512-point real-to-complex plan for the process, made under the shared
// planner lock and executed on each call's own buffers.
fftwf_plan dftPlan() {
  // The static initialiser runs once even when first calls race. The planning buffers can be freed
  // straight away because the plan is later executed only through fftwf_execute_dft_r2c, which is
  // given other arrays.
  static const fftwf_plan plan = [] {
    std::lock_guard lock(base::fftwPlannerMutex());
    FftwBuffer in(sizeof(float) * EmbeddingGemmaAudio::kDftSize);
    FftwBuffer out(sizeof(fftwf_complex) * EmbeddingGemmaAudio::kBins);
    return fftwf_plan_dft_r2c_1d(EmbeddingGemmaAudio::kDftSize, static_cast<float*>(in.data),
                                 static_cast<fftwf_complex*>(out.data), FFTW_ESTIMATE);
  }();
  return plan;
}

}  // namespace

std::vector<float> EmbeddingGemmaAudio::loadFloats(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + file.string());
  }
  in.seekg(0, std::ios::end);
  const auto length = static_cast<std::streamoff>(in.tellg());
  if (length < 0) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  // The window must be 320 * 4 = 1280 bytes and the filter matrix 257 * 128 * 4 = 131,584, so a
  // truncated file is refused before anything is read.
  if (static_cast<std::uint64_t>(length) != count * sizeof(float)) throw TranscriptionEngineError::loadFailed();
  in.seekg(0);
  std::vector<float> values(count);
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)))) {
    throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  }
  return values;
}

EmbeddingGemmaAudio::EmbeddingGemmaAudio(const fs::path& folder)
    : hann_(loadFloats(folder / "hann_320.f32", kWindowLength)),
      filters_(loadFloats(folder / "mel_filters_257x128.f32", std::size_t(kBins) * kMelBands)) {}

EmbeddingGemmaAudio::EmbeddingGemmaAudio(std::vector<float> hann, std::vector<float> filters)
    : hann_(std::move(hann)), filters_(std::move(filters)) {
  if (hann_.size() != kWindowLength || filters_.size() != std::size_t(kBins) * kMelBands) {
    throw TranscriptionEngineError::loadFailed();
  }
}

LogMelFeatures EmbeddingGemmaAudio::computeLogMel(std::span<const float> x, std::stop_token stop) const {
  const std::size_t n = x.size();
  if (n > kMaxSamples) throw TranscriptionEngineError::transcriptionFailed("EG2 requires finite 16 kHz mono samples");
  for (float v : x) {
    if (!std::isfinite(v)) throw TranscriptionEngineError::transcriptionFailed("EG2 requires finite 16 kHz mono samples");
  }
  LogMelFeatures out{MultiArray({1, kFrames, kMelBands}, ElementType::float32),
                     MultiArray({1, kFrames}, ElementType::float32), 0};
  // 160 samples give (160 - 1) / 160 = 0 frames. encoderFrames stays 0, which recognizeWindow
  // takes as nothing to recognise.
  if (n <= 160) return out;

  const fftwf_plan plan = dftPlan();
  if (!plan) throw TranscriptionEngineError::loadFailed();

  // 161 samples give 1 frame and the full 320,000 give 319,999 / 160 = 1999, so the count stays
  // below kFrames and the writes stay inside both arrays.
  const int frames = static_cast<int>((n - 1) / kHop);
  FftwBuffer realBuffer(sizeof(float) * kDftSize);
  FftwBuffer spectrumBuffer(sizeof(fftwf_complex) * kBins);
  auto* real = static_cast<float*>(realBuffer.data);
  auto* spectrum = static_cast<fftwf_complex*>(spectrumBuffer.data);
  // Clears the padding from 320 to 511 once for all frames: the loop writes only the first 320
  // values, and an out-of-place real-to-complex transform leaves its input intact.
  std::memset(real, 0, sizeof(float) * kDftSize);
  float magnitude[kBins];
  float mel[kMelBands];
  float* features = out.inputFeatures.float32Data();
  float* mask = out.featureMask.float32Data();

  for (int t = 0; t < frames; ++t) {
    if (t % 100 == 0) base::throwIfStopped(stop);
    // Frame 0 starts at sample -160 and frame 1 at sample 0. The index is signed for that reason,
    // and positions outside the audio read as zero.
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(t) * kHop - kHop;
    for (int i = 0; i < kWindowLength; ++i) {
      const std::ptrdiff_t at = first + i;
      real[i] = (at >= 0 && static_cast<std::size_t>(at) < n) ? x[static_cast<std::size_t>(at)] * hann_[i] : 0.0f;
    }
    fftwf_execute_dft_r2c(plan, real, spectrum);
    for (int k = 0; k < kBins; ++k) magnitude[k] = std::hypot(spectrum[k][0], spectrum[k][1]);
    // mel = filtersᵀ · magnitude, the filters stored [bin][band].
    cblas_sgemv(CblasRowMajor, CblasTrans, kBins, kMelBands, 1.0f, filters_.data(), kMelBands, magnitude, 1, 0.0f,
                mel, 1);
    float* row = features + static_cast<std::size_t>(t) * kMelBands;
    // The offset keeps the logarithm finite for silence: a band of 0 becomes ln(0.001), about
    // -6.9.
    for (int j = 0; j < kMelBands; ++j) row[j] = std::log(mel[j] + kLogOffset);
    mask[t] = 1.0f;
  }
  // Rounds up, so a partly filled group of four still counts: 5 frames give 2 and 1999 give 500.
  out.encoderFrames = (frames + 3) / 4;
  return out;
}

}  // namespace mirel::transcription
