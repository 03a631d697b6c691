#pragma once
// What the decoding algorithm needs of a model: encode a window once, then
// feed tokens and read next-token logits. The real model implements it with
// a KV cache (model_logits_source.h); tests script it.
#include <vector>

#include "mlx/array.h"

namespace mirel::whisper {

class LogitsSource {
 public:
  virtual ~LogitsSource() = default;

  virtual int vocabularySize() const = 0;  // n_vocab
  virtual int textContext() const = 0;     // n_text_ctx: positions the decoder has

  // Runs the encoder on one window, mel [kWindowFrames, n_mels], and clears
  // the token context.
  virtual void encodeWindow(const mlx::core::array& mel) = 0;
  // Forgets the tokens fed since encodeWindow; the window's encoding stays.
  virtual void resetTokens() = 0;
  // Appends `tokens` to the context and returns the logits (n_vocab floats)
  // after each position listed in `rows` (indices into `tokens`).
  virtual std::vector<std::vector<float>> feed(const std::vector<int>& tokens, const std::vector<int>& rows) = 0;
};

}  // namespace mirel::whisper
