/*
 * Ties a loaded model folder to a transcriber behind one object. load builds the parts in
 * dependency order: model and tokenizer, the logits source over the model, then the transcriber
 * over both. transcribe passes the samples on under a lock.
 */
#include "whisper/pipeline.h"

#include "ml/runtime.h"
#include "whisper/checkpoint.h"
#include "whisper/model_logits_source.h"
#include "whisper/transcriber.h"

namespace mirel::whisper {

// source keeps a reference to the model owned by loaded. Members are destroyed in reverse order,
// so loaded must stay first.
struct Pipeline::State {
  LoadedWhisper loaded;
  std::unique_ptr<ModelLogitsSource> source;
  std::unique_ptr<Transcriber> transcriber;
};

Pipeline::Pipeline() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete State only where it is a complete type.
Pipeline::~Pipeline() = default;

std::unique_ptr<Pipeline> Pipeline::load(const std::filesystem::path& folder, const PipelineOptions& options) {
  ml::useCpuDevice();
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Pipeline> pipeline(new Pipeline());
  State& s = *pipeline->state_;
  s.loaded = loadWhisperFolder(folder, options.floatType);
  s.source = std::make_unique<ModelLogitsSource>(*s.loaded.model);
  s.transcriber = std::make_unique<Transcriber>(*s.source, *s.loaded.tokenizer, s.loaded.multilingual,
                                                s.loaded.model->dimensions().n_mels);
  if (options.seed) s.transcriber->setSeed(*options.seed);
  return pipeline;
}

// These accessors hand out pointers and references into the pipeline, valid only while it lives.
const Tokenizer* Pipeline::tokenizer() const { return state_->loaded.tokenizer.get(); }
const ModelDimensions& Pipeline::dimensions() const { return state_->loaded.model->dimensions(); }
bool Pipeline::isMultilingual() const { return state_->loaded.multilingual; }
const WhisperModel& Pipeline::model() const { return *state_->loaded.model; }

std::vector<TranscriptionResult> Pipeline::transcribe(std::span<const float> samples, const DecodingOptions& options,
                                                      std::stop_token stop) {
  // Held until the result is built, because all calls share one transcriber and the decoder state
  // in source.
  std::lock_guard lock(mutex_);
  return {state_->transcriber->transcribe(samples, options, stop)};
}

}  // namespace mirel::whisper
