#pragma once
// What the Whisper adapter needs of a loaded Whisper model: an optional
// tokenizer for the vocabulary prompt and transcription with explicit
// decoding options. The real one wraps whisper::Pipeline; tests put a
// recording fake in its place.
//
//   WhisperPipelineBuilder build = loadWhisperPipeline;
//   auto pipeline = build(folder);                        // throws the engine's error
//   auto texts = pipeline->transcribe(samples, options, stop);
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/decoding_options.h"

namespace mirel::transcription {

class WhisperPipeline {
 public:
  class Tokenizer {
   public:
    virtual ~Tokenizer() = default;
    virtual std::vector<int> encode(std::string_view text) const = 0;
    // Every id below it is text.
    virtual int firstSpecialId() const = 0;
  };

  virtual ~WhisperPipeline() = default;
  // Null when the model came without one.
  virtual const Tokenizer* tokenizer() const = 0;
  // The text of each result, in order. A stop surfaces as base::TaskCancelled;
  // other failures are the engine's errors.
  virtual std::vector<std::string> transcribe(std::span<const float> samples, const whisper::DecodingOptions& options,
                                              std::stop_token stop) = 0;

  // A stretch of text with where it was heard, in seconds from the first sample.
  struct TimedText {
    double start = 0;
    double end = 0;
    std::string text;
  };
  // The engine's timed segments, in order. One without timestamps gives each
  // text the whole span of the samples.
  virtual std::vector<TimedText> transcribeTimed(std::span<const float> samples, const whisper::DecodingOptions& options,
                                                 std::stop_token stop) {
    std::vector<TimedText> out;
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    for (auto& text : transcribe(samples, options, std::move(stop))) out.push_back({0.0, seconds, std::move(text)});
    return out;
  }
};

// Builds a pipeline from a model folder; throws when the folder's model
// cannot be loaded.
using WhisperPipelineBuilder = std::function<std::unique_ptr<WhisperPipeline>(const std::filesystem::path& folder)>;

// The real engine: whisper::Pipeline::load with the engine's defaults.
std::unique_ptr<WhisperPipeline> loadWhisperPipeline(const std::filesystem::path& folder);

}  // namespace mirel::transcription
