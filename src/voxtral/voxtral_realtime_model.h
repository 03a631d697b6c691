#pragma once
// The Voxtral realtime model: audio encoder and adapter, delay-conditioned
// decoder with a tied output. Parameter paths are the checkpoint's tensor
// names ("encoder.layers.0.attention.q_proj.weight", "language_model.embed_tokens.weight").
//
//   VoxtralRealtimeModel model(config);            // then load (voxtral_weights.h)
//   mx::array audio = model.encodeAudio(mel);      // [N, dim], one per 8 mel frames
//   auto caches = model.makeDecoderCaches();
//   mx::array tCond = model.timeCondition(delayTokens);
//   mx::array logits = model.languageModel(tokens, audio rows, tCond, &caches);
//
// Streaming keeps its state outside the model:
//   VoxtralEncoderStream stream;                   // empty at the start
//   auto step = model.encodeAudioStreaming(melChunk, std::move(stream));
//   stream = std::move(step.state);                // embeddings in step.embeddings
//
// Activations run in the type of the loaded weights (float32 here). Results
// are lazy arrays the caller evaluates. Used from one thread at a time.
#include <optional>

#include "ml/module.h"
#include "voxtral/voxtral_config.h"
#include "voxtral/voxtral_decoder.h"
#include "voxtral/voxtral_encoder.h"

namespace mirel::voxtral {

struct VoxtralEncoderStream {
  std::optional<mx::array> conv1Tail, conv2Tail;
  VoxtralCaches encoderCache;                 // made on the first step, then reused
  std::optional<mx::array> downsampleBuffer;  // encoder frames not yet grouped
};

struct VoxtralStreamingEncoding {
  std::optional<mx::array> embeddings;  // [N, dim]; none when no group completed
  VoxtralEncoderStream state;
};

class VoxtralRealtimeModel : public ml::Module {
 public:
  explicit VoxtralRealtimeModel(const VoxtralConfig& config);

  // log-mel [128, T] -> [N, dim]. An odd T loses its first frame, and the
  // first T2 mod downsampleFactor encoder frames are dropped.
  mx::array encodeAudio(const mx::array& mel) const;
  // One chunk [128, T] of any length; the state comes back updated.
  VoxtralStreamingEncoding encodeAudioStreaming(const mx::array& mel, VoxtralEncoderStream state) const;

  // The conditioning of a delay in tokens: [1, dim].
  mx::array timeCondition(double delayTokens) const;
  // One rotating cache per decoder layer over the configured window.
  VoxtralCaches makeDecoderCaches() const;
  // The language-model pass over L positions: tokens int32 [1, L], audio
  // embeddings [L, dim], tCond [1, dim] -> logits [1, L, vocab]. Positions
  // continue from the caches (none: a whole pass from position 0).
  mx::array languageModel(const mx::array& tokens, const mx::array& audioEmbeddings, const mx::array& tCond,
                          VoxtralCaches* caches) const;

  VoxtralCausalWhisperEncoder encoder;
  VoxtralAudioLanguageAdapter adapter;
  VoxtralLM language_model;
  VoxtralTimeEmbedding time_embedding;
  int downsampleFactor, encoderDim, encoderSlidingWindow;

 private:
  mx::array adapt(const mx::array& frames) const;  // [V, e], V a multiple of the factor

  VoxtralConfig config_;
};

}  // namespace mirel::voxtral
