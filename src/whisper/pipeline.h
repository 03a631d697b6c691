#pragma once
// The Whisper engine's entry point: a model folder in, transcriptions out.
//
//   auto pipeline = mirel::whisper::Pipeline::load(folder);   // EngineError on a broken folder
//   mirel::whisper::DecodingOptions options;
//   options.language = "de";
//   options.detectLanguage = false;
//   auto results = pipeline->transcribe(samples16k, options, stopToken);
//   std::string text = results.front().text;
//
// One transcription runs at a time per pipeline (later calls wait). Runs on
// MLX's CPU device.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "mlx/dtype.h"
#include "whisper/decoding_options.h"
#include "whisper/model_dimensions.h"
#include "whisper/tokenizer.h"
#include "whisper/transcription_result.h"

namespace mirel::whisper {

class WhisperModel;
class ModelLogitsSource;
class Transcriber;

struct PipelineOptions {
  // Type of the float parameters; float32 is the faster one on x86 CPUs.
  std::optional<mlx::core::Dtype> floatType;
  // Seeds the sampler used above temperature 0 (a fixed seed when unset).
  std::optional<std::uint64_t> seed;
};

class Pipeline {
 public:
  // Throws EngineError naming the file and the reason when the folder's
  // model cannot be loaded.
  static std::unique_ptr<Pipeline> load(const std::filesystem::path& folder, const PipelineOptions& options = {});
  ~Pipeline();

  // The model's tokenizer (always present for a loaded folder).
  const Tokenizer* tokenizer() const;
  const ModelDimensions& dimensions() const;
  bool isMultilingual() const;
  const WhisperModel& model() const;

  // One result for the samples (16 kHz mono). Empty samples give a result
  // with empty text. Throws EngineError (non-finite samples, word timestamps
  // asked for) or TranscriptionCancelled.
  std::vector<TranscriptionResult> transcribe(std::span<const float> samples, const DecodingOptions& options,
                                              std::stop_token stop = {});

 private:
  Pipeline();
  struct State;
  std::unique_ptr<State> state_;
  std::mutex mutex_;
};

}  // namespace mirel::whisper
