/*
 * Adapts the real engine's pipeline and tokenizer to the interfaces the Whisper service works
 * with. Both ways of transcribing go through run, which forwards to the engine and translates its
 * cancellation; they differ in what they keep of the results, whole texts or timed segments. Load
 * errors and other engine failures pass through untouched.
 */
#include "transcription/whisper_pipeline.h"

#include "base/task_pool.h"
#include "whisper/engine_error.h"
#include "whisper/pipeline.h"

namespace mirel::transcription {

namespace {

// Borrows the engine's tokenizer without owning it, so it must not outlive the pipeline that
// supplied it.
class EngineTokenizer final : public WhisperPipeline::Tokenizer {
 public:
  explicit EngineTokenizer(const whisper::Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
  std::vector<int> encode(std::string_view text) const override { return tokenizer_.encode(text); }
  int firstSpecialId() const override { return tokenizer_.firstSpecialId(); }

 private:
  const whisper::Tokenizer& tokenizer_;
};

class EnginePipeline final : public WhisperPipeline {
 public:
  explicit EnginePipeline(std::unique_ptr<whisper::Pipeline> pipeline) : pipeline_(std::move(pipeline)) {
    // Reads the member, not the parameter, which is null after the move. Without an engine
    // tokenizer, tokenizer_ stays null and callers skip prompts.
    if (const auto* t = pipeline_->tokenizer()) tokenizer_ = std::make_unique<EngineTokenizer>(*t);
  }

  const Tokenizer* tokenizer() const override { return tokenizer_.get(); }

  std::vector<std::string> transcribe(std::span<const float> samples, const whisper::DecodingOptions& options,
                                      std::stop_token stop) override {
    std::vector<whisper::TranscriptionResult> results = run(samples, options, stop);
    std::vector<std::string> texts;
    texts.reserve(results.size());
    for (auto& r : results) texts.push_back(std::move(r.text));
    return texts;
  }

  std::vector<TimedText> transcribeTimed(std::span<const float> samples, const whisper::DecodingOptions& options,
                                         std::stop_token stop) override {
    // Flattens the segments of all results into one list, keeping result order and then segment
    // order. The engine's own times replace the base class's whole-clip span.
    std::vector<TimedText> out;
    for (auto& r : run(samples, options, stop))
      for (auto& segment : r.segments) out.push_back({segment.start, segment.end, std::move(segment.text)});
    return out;
  }

 private:
  std::vector<whisper::TranscriptionResult> run(std::span<const float> samples, const whisper::DecodingOptions& options,
                                                std::stop_token stop) {
    try {
      return pipeline_->transcribe(samples, options, stop);
    } catch (const whisper::TranscriptionCancelled&) {
      // Callers tell a cancellation from a failure by the one type the
      // catalogue and the task pool also use.
      throw base::TaskCancelled();
    }
  }

  // Declared before tokenizer_, so it is destroyed after it and the borrowed reference never
  // dangles.
  std::unique_ptr<whisper::Pipeline> pipeline_;
  std::unique_ptr<EngineTokenizer> tokenizer_;
};

}  // namespace

std::unique_ptr<WhisperPipeline> loadWhisperPipeline(const std::filesystem::path& folder) {
  return std::make_unique<EnginePipeline>(whisper::Pipeline::load(folder));
}

}  // namespace mirel::transcription
