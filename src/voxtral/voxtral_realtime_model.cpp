/*
 * Turns a log-mel spectrogram into decoder-width audio embeddings, in one pass or chunk by chunk,
 * and runs the decoder over the sum of token and audio embeddings. Both audio routes go through
 * the two convolutions, the layers and the norm, then stack downsampleFactor frames into one
 * adapter row. They differ in the remainder: the whole pass drops leading frames, the streaming
 * one holds trailing frames for the next chunk. The caller carries the encoder state and the
 * decoder caches from step to step.
 */
#include "voxtral/voxtral_realtime_model.h"

#include <stdexcept>

#include "mlx/ops.h"

namespace mirel::voxtral {

namespace {

constexpr int kAllocationStep = 256;

mx::array rows(const mx::array& a, int begin, int end) { return mx::slice(a, {begin, 0}, {end, a.shape(1)}); }

}  // namespace

VoxtralRealtimeModel::VoxtralRealtimeModel(const VoxtralConfig& c)
    : encoder(c.encoder),
      adapter(static_cast<int>(c.encoder.dim * c.downsampleFactor), static_cast<int>(c.dim)),
      language_model(c),
      time_embedding(static_cast<int>(c.dim)),
      downsampleFactor(static_cast<int>(c.downsampleFactor)),
      encoderDim(static_cast<int>(c.encoder.dim)),
      encoderSlidingWindow(static_cast<int>(c.encoder.slidingWindow)),
      config_(c) {
  // Both encode methods and adapt divide by the factor, so zero has to be refused here.
  if (downsampleFactor <= 0 || c.dim % 2 != 0)
    throw std::invalid_argument("the Voxtral model needs a positive downsample factor and an even width");
  registerModule("encoder", encoder);
  registerModule("adapter", adapter);
  registerModule("language_model", language_model);
  registerModule("time_embedding", time_embedding);
}

mx::array VoxtralRealtimeModel::adapt(const mx::array& frames) const {
  // Reshape lays consecutive frames side by side: with a factor of 4, 8 frames of width e become 2
  // rows of width 4e. A count that is not a multiple would not fit the shape.
  const int groups = frames.shape(0) / downsampleFactor;
  return adapter(mx::reshape(frames, {groups, downsampleFactor * encoderDim}));
}

mx::array VoxtralRealtimeModel::encodeAudio(const mx::array& mel) const {
  if (mel.ndim() != 2) throw std::invalid_argument("encodeAudio takes a [bands, frames] spectrogram");
  mx::array input = mel;
  const int t = mel.shape(1);
  // The stride of 2 would leave the last of an odd number of frames unread. Dropping the first
  // instead keeps the newest audio: 7 frames become 6 and give 3 encoder frames.
  if (t % 2 != 0) input = mx::slice(mel, {0, 1}, {mel.shape(0), t});
  mx::array frames = mx::squeeze(encoder(input), 0);
  const int t2 = frames.shape(0), dropped = t2 % downsampleFactor;
  // Fewer frames than one group give an empty [0, dim] result, so a caller can read the row count
  // without a special case.
  if (t2 - dropped == 0) return mx::zeros({0, language_model.dim}, encoder.activationType());
  if (dropped > 0) frames = rows(frames, dropped, t2);
  return adapt(frames);
}

VoxtralStreamingEncoding VoxtralRealtimeModel::encodeAudioStreaming(const mx::array& mel,
                                                                    VoxtralEncoderStream state) const {
  if (mel.ndim() != 2) throw std::invalid_argument("encodeAudioStreaming takes a [bands, frames] chunk");
  if (state.encoderCache.empty())
    for (std::size_t i = 0; i < encoder.layers.size(); ++i)
      state.encoderCache.push_back(std::make_shared<ml::RotatingKVCache>(encoderSlidingWindow, 0, kAllocationStep));
  if (state.encoderCache.size() != encoder.layers.size())
    throw std::invalid_argument("encodeAudioStreaming got caches for another encoder");

  VoxtralStreamingEncoding result;
  const mx::array x = mx::expand_dims(mx::astype(mx::transpose(mel), encoder.activationType()), 0);
  auto [c1, tail1] = encoder.conv1.streamingStep(x, state.conv1Tail);
  state.conv1Tail = tail1;
  std::optional<mx::array> frames;
  // When conv1 gives no output, conv2 is not run and its tail stays as it was.
  if (c1) {
    auto [c2, tail2] = encoder.conv2.streamingStep(exactGelu(*c1), state.conv2Tail);
    state.conv2Tail = tail2;
    if (c2) {
      mx::array h = exactGelu(*c2);
      for (std::size_t i = 0; i < encoder.layers.size(); ++i) h = (*encoder.layers[i])(h, 0, state.encoderCache[i].get());
      frames = mx::squeeze(encoder.norm(h), 0);
    }
  }
  // Frames held back earlier go in front, so a group can span chunks. With a factor of 4, 3 held
  // and 6 new frames make 9: 8 give two embeddings and 1 is held again. A chunk without encoder
  // frames passes the held ones on.
  if (state.downsampleBuffer) frames = frames ? mx::concatenate({*state.downsampleBuffer, *frames}, 0) : *state.downsampleBuffer;
  state.downsampleBuffer.reset();
  if (frames) {
    const int s = frames->shape(0), v = downsampleFactor * (s / downsampleFactor);
    if (v < s) state.downsampleBuffer = rows(*frames, v, s);
    if (v > 0) result.embeddings = adapt(rows(*frames, 0, v));
  }
  result.state = std::move(state);
  return result;
}

mx::array VoxtralRealtimeModel::timeCondition(double delayTokens) const {
  return time_embedding(mx::array(static_cast<float>(delayTokens)));
}

VoxtralCaches VoxtralRealtimeModel::makeDecoderCaches() const {
  VoxtralCaches caches;
  for (std::size_t i = 0; i < language_model.layers.size(); ++i)
    caches.push_back(std::make_shared<ml::RotatingKVCache>(static_cast<int>(config_.slidingWindow), 0, kAllocationStep));
  return caches;
}

mx::array VoxtralRealtimeModel::languageModel(const mx::array& tokens, const mx::array& audioEmbeddings,
                                              const mx::array& tCond, VoxtralCaches* caches) const {
  if (tokens.ndim() != 2 || tokens.shape(0) != 1) throw std::invalid_argument("languageModel takes tokens [1, L]");
  const int length = tokens.shape(1);
  if (audioEmbeddings.ndim() != 2 || audioEmbeddings.shape(0) != length || audioEmbeddings.shape(1) != language_model.dim)
    throw std::invalid_argument("languageModel needs one audio embedding of the model's width per token");
  if (caches && caches->size() != language_model.layers.size())
    throw std::invalid_argument("languageModel got caches for another decoder");
  // Tokens, audio and condition are brought to one type, since MLX would otherwise promote a
  // half-precision pass to float32 on meeting a float32 operand.
  const mx::Dtype type = encoder.activationType();
  const mx::array embedded = mx::squeeze(language_model.embed_tokens(tokens), 0);
  mx::array x = mx::reshape(mx::add(mx::astype(embedded, type), mx::astype(audioEmbeddings, type)),
                            {1, length, language_model.dim});
  const mx::array condition = mx::astype(tCond, type);
  for (std::size_t i = 0; i < language_model.layers.size(); ++i)
    x = (*language_model.layers[i])(x, condition, caches ? (*caches)[i].get() : nullptr);
  return language_model.embed_tokens.asLinear(language_model.norm(x));
}

}  // namespace mirel::voxtral
