#pragma once
// The real model behind the decoding algorithm: the encoder once per window,
// cross-attention keys and values once per window, then the decoder with a
// growing self-attention cache.
#include "whisper/logits_source.h"
#include "whisper/whisper_model.h"

namespace mirel::whisper {

class ModelLogitsSource : public LogitsSource {
 public:
  explicit ModelLogitsSource(const WhisperModel& model) : model_(model) {}

  int vocabularySize() const override { return model_.dimensions().n_vocab; }
  int textContext() const override { return model_.dimensions().n_text_ctx; }
  void encodeWindow(const mx::array& mel) override;
  void resetTokens() override;
  std::vector<std::vector<float>> feed(const std::vector<int>& tokens, const std::vector<int>& rows) override;

 private:
  const WhisperModel& model_;
  std::optional<DecoderState> state_;
};

}  // namespace mirel::whisper
