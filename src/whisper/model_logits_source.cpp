/*
 * Runs the Whisper model for the decoding loop and returns its logits as plain float vectors.
 * encodeWindow must come first: it builds the DecoderState that feed passes to the decoder and
 * resetTokens resets.
 */
#include "whisper/model_logits_source.h"

#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "whisper/engine_error.h"

namespace mirel::whisper {

void ModelLogitsSource::encodeWindow(const mx::array& mel) {
  const mx::array features = model_.encoder(mx::expand_dims(mel, 0));
  DecoderState state = model_.decoder.startWindow(features);
  std::vector<mx::array> outputs;
  for (const auto& [k, v] : state.cross) outputs.push_back(k), outputs.push_back(v);
  // MLX is lazy: this runs the encoder and the cross-attention projections now, once per window.
  // If it throws, state_ still holds the previous window.
  mx::eval(outputs);
  state_ = std::move(state);
}

void ModelLogitsSource::resetTokens() {
  if (state_) state_->resetTokens();
}

std::vector<std::vector<float>> ModelLogitsSource::feed(const std::vector<int>& tokens, const std::vector<int>& rows) {
  if (!state_) throw EngineError("tokens fed before a window was encoded");
  const mx::array ids(tokens.data(), {1, static_cast<int>(tokens.size())}, mx::int32);
  const mx::array logits = model_.decoder(ids, *state_, rows);  // [1, rows, V]
  const int vocab = logits.shape(2);
  // Drops the batch axis and converts to float32, since the values are read as float below
  // whatever type the model uses.
  const mx::array picked = mx::astype(mx::squeeze(logits, 0), mx::float32);
  mx::eval(picked);
  std::vector<std::vector<float>> out;
  const float* data = picked.data<float>();
  for (std::size_t r = 0; r < rows.size(); ++r) out.emplace_back(data + r * vocab, data + (r + 1) * vocab);
  return out;
}

}  // namespace mirel::whisper
