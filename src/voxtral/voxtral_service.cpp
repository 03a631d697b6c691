/*
 * Turns speech samples into text, in one pass with transcribe or over a session that is started,
 * fed and ended. Public calls take a turn, which guards the shared fields, and hand model work to
 * the worker. Samples become mel frames, then audio embeddings, and each embedding joins one token
 * at the decoder, whose sampled token feeds the next step. Both modes begin with a prompt of BOS
 * and pads, and end on silence so that delayed text comes out. A load yields its turn while
 * downloading, so loadGeneration_ tells it of an unload in between.
 */
#include "voxtral/voxtral_service.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/console.h"
#include "base/task_pool.h"
#include "common/settings_keys.h"
#include "mlx/memory.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "text/unicode_text.h"
#include "transcription/load_wait.h"
#include "transcription/transcription_engine_error.h"
#include "voxtral/log_mel.h"
#include "voxtral/voxtral_download.h"
#include "voxtral/voxtral_weights.h"

namespace mirel::voxtral {

namespace fs = std::filesystem;
using transcription::TranscriptionEngineError;

namespace {

constexpr std::int64_t kLeftPadTokens = 32;
constexpr std::int64_t kRightPadTokens = 17;

void print(const std::string& line) { base::consoleLine("[VoxtralService] " + line); }

std::string flag(bool value) { return value ? "true" : "false"; }

std::string shapeOf(const mx::array& a) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < a.ndim(); ++i) out << (i ? ", " : "") << a.shape(static_cast<int>(i));
  out << ']';
  return out.str();
}

// Behind the audio: enough silence for the delay to catch up with the last
// words (17 tokens do up to a delay of 16) and for T >= L.
std::int64_t rightPadTokens(std::int64_t delay) { return std::max(kRightPadTokens, delay + 1); }

mx::array rowsOf(const mx::array& a, int begin, int end) { return mx::slice(a, {begin, 0}, {end, a.shape(1)}); }

// The length must be at least 1, because BOS overwrites the first pad. Both modes pass 33 + delay.
mx::array promptIds(const VoxtralTokenizer& tok, std::int64_t length) {
  std::vector<std::int32_t> ids(static_cast<std::size_t>(length), tok.streamingPadTokenId());
  ids[0] = tok.bosTokenId();
  return mx::array(ids.data(), {1, static_cast<int>(length)}, mx::int32);
}

mx::array oneToken(std::int32_t id) { return mx::array(&id, {1, 1}, mx::int32); }

// MLX arrays are lazy. Without this, each decoder step would hang its unevaluated cache updates on
// those of the step before, and the graph would grow with the transcript.
void evalCaches(const VoxtralCaches& caches) {
  for (const auto& c : caches) c->eval();
}

// Settles what one chunk hands to the next, so the tails and held frames do not keep the earlier
// chunks' graphs alive. Parts that are still empty, as after a very short chunk, are left out.
void evalEncoderState(const VoxtralEncoderStream& s) {
  std::vector<mx::array> carried;
  if (s.conv1Tail) carried.push_back(*s.conv1Tail);
  if (s.conv2Tail) carried.push_back(*s.conv2Tail);
  if (s.downsampleBuffer) carried.push_back(*s.downsampleBuffer);
  if (!carried.empty()) mx::eval(carried);
  evalCaches(s.encoderCache);
}

bool allFinite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

// The state of one session between calls. startSession builds it, feed and flush move it forward
// through advance, and closeSession drops it; all of them run on the worker.
struct VoxtralService::StreamingState {
  std::optional<std::vector<float>> audioTail;
  VoxtralEncoderStream encoder;
  VoxtralCaches decoderCache;
  // Computed once at the start, so a delay setting changed during the session does not alter the
  // conditioning.
  mx::array tCond{0.0f};
  // Sampled but not yet handled: the next advance emits it and feeds it to the decoder, and flush
  // emits the one left at the end.
  std::int32_t lastToken = 0;
  // Text tokens only; pads and other specials are fed to the decoder but not stored here.
  std::vector<std::int32_t> outputTokens;
  std::int64_t decoderPosition = 0;
  // Once set, later audio is dropped and the final flush is skipped.
  bool hitEOS = false;
};

VoxtralService::VoxtralService() : VoxtralService(Dependencies{}) {}

// Fills in the real downloader and loader where none was injected. An absent languageModel stays
// empty, and the method of that name then uses the model's own pass. No weights are loaded here;
// that waits for the first call that needs them.
VoxtralService::VoxtralService(Dependencies dependencies)
    : deps_(std::move(dependencies)), worker_(std::make_unique<VoxtralWorker>()) {
  if (deps_.samplingSeed) random_ = VoxtralRandom(*deps_.samplingSeed);
  if (!deps_.download)
    deps_.download = [](const std::string& repo, hub::ProgressCallback progress, std::stop_token stop) {
      return downloadVoxtralModel(repo, std::nullopt, std::move(progress), stop);
    };
  if (!deps_.loadModel) deps_.loadModel = loadVoxtralModel;
}

VoxtralService::~VoxtralService() {
  // Arrays go where they were made.
  worker_->run([this] {
    streamingState_.reset();
    model_.reset();
    random_ = VoxtralRandom();
  });
}

base::SettingsStore& VoxtralService::settingsStore() const {
  return deps_.settings ? *deps_.settings : base::SettingsStore::standard();
}

// Read from the store at each use, so a changed setting counts from the next transcription or
// session without a reload.
std::int64_t VoxtralService::delayTokens() const { return common::settings::voxtralDelayTokens(settingsStore()); }

// ---------------------------------------------------------------- loading

void VoxtralService::ensureModelLoaded(std::stop_token stop) {
  auto turn = turns().take();
  ensureLoaded(turn, stop);
}

// The caller already holds the turn. It is passed on by reference because loadModel gives it up
// for the download and while waiting for another load.
void VoxtralService::ensureLoaded(Turn& turn, const std::stop_token& stop) {
  if (model_ && tokenizer_) {
    print("Model already loaded");
    becomeReady();
    return;
  }
  print("Model not loaded, starting loadModel()...");
  loadModel(turn, stop);
  print("loadModel() completed");
}

// unloadModel raises loadGeneration_, so a load that began before an unload no longer matches and
// ends as cancelled instead of installing its model.
void VoxtralService::giveUpIfAbandoned(std::uint64_t generation, const std::stop_token& stop) const {
  if (stop.stop_requested() || loadGeneration_ != generation) throw base::TaskCancelled();
}

void VoxtralService::loadModel(Turn& turn, const std::stop_token& stop) {
  // Another call is loading and has yielded its turn. Wait for it rather than download twice. If
  // it succeeded, the check below returns; if it failed, this call goes on to load by itself.
  if (isLoading_)
    transcription::LoadWait{deps_.now, deps_.sleep}.untilLoaded(
        turn, [this] { return isLoading_; }, stop, log_, [] { return TranscriptionEngineError::loadTimeout(); });
  if (model_ && tokenizer_) {
    becomeReady();
    return;
  }

  // Taken after the wait and before the download yields the turn, so any unload during this load
  // is noticed.
  const std::uint64_t generation = loadGeneration_;
  // Must be set before the turn is yielded, or a second caller would find no model and no load and
  // start its own.
  isLoading_ = true;
  announceLoading();
  log_.info("Downloading Voxtral model...");
  try {
    const base::Logger& log = log_;
    auto progress = [&log](const hub::TransferProgress& p) {
      log.info("Download progress: %ld%%", static_cast<std::int64_t>(p.fraction() * 100));
    };
    // Other calls run while the download holds no turn, including unloadModel and setLanguage, so
    // the fields may have changed by the time it returns.
    const fs::path folder = turn.yield([&] { return deps_.download(kModelRepository, progress, stop); });
    giveUpIfAbandoned(generation, stop);

    log_.info("Loading Voxtral model weights...");
    // The arrays are made on the worker, where they are later used and released. They stay in a
    // local until the checks pass, so a failed load leaves the members untouched.
    LoadedVoxtral loaded = worker_->run([&] { return deps_.loadModel(folder); });
    giveUpIfAbandoned(generation, stop);

    log_.info("Loading Tekken tokenizer...");
    VoxtralTokenizer tokenizer = VoxtralTokenizer::load(folder / "tekken.json");
    const std::int64_t vocab = loaded.config.vocabSize;
    // The prompt looks BOS and the pad up in the model's embedding table, and EOS can only be
    // sampled if it has a logit. A vocabulary of 100 accepts ids 0 to 99; an id outside it fails
    // here with a clear message rather than during decoding.
    for (auto [name, id] : {std::pair{"BOS", tokenizer.bosTokenId()}, std::pair{"EOS", tokenizer.eosTokenId()},
                            std::pair{"streaming pad", tokenizer.streamingPadTokenId()}}) {
      if (id < 0 || id >= vocab)
        throw TranscriptionEngineError::tokenizerLoadFailed(std::string("the ") + name + " id " + std::to_string(id) +
                                                            " is not below the model's vocab_size " +
                                                            std::to_string(vocab));
    }
    giveUpIfAbandoned(generation, stop);

    // From here on the turn is not yielded, so other calls see model, config and tokenizer appear
    // together.
    worker_->run([&] { model_ = std::move(loaded.model); });
    config_ = loaded.config;
    tokenizer_ = std::move(tokenizer);
    // A language chosen before the load could not build its mask without the tokenizer, so it is
    // applied again now.
    if (useLatinFilter_ && !latinFilterMask_) applyLanguage(selectedLanguage_);
    becomeReady();
    log_.info("Voxtral model ready");
    // Cleared here and in both handlers, because callers in the wait above stay there until it
    // falls or their time runs out.
    isLoading_ = false;
  } catch (const base::TaskCancelled&) {
    // A cancellation passes through without being announced as a load failure.
    log_.info("Voxtral model load cancelled");
    isLoading_ = false;
    throw;
  } catch (const std::exception& e) {
    log_.error("Failed to load Voxtral model: %s", e.what());
    announceLoadFailure(e.what());
    isLoading_ = false;
    throw;
  }
}

void VoxtralService::unloadModel() {
  auto turn = turns().take();
  // A load in progress has yielded its turn for the download, so this can run in the middle of it.
  // The new number makes that load give up at its next check.
  ++loadGeneration_;
  worker_->run([this] { model_.reset(); });
  config_.reset();
  tokenizer_.reset();
  becomeNotReady();
  log_.info("Voxtral model unloaded");
}

// ---------------------------------------------------------------- settings

void VoxtralService::setLanguage(const std::string& code) {
  auto turn = turns().take();
  applyLanguage(code);
}

// Shared by setLanguage and loadModel, both of which hold the turn. The mask depends on the
// tokenizer and not on which Latin language is chosen, so going from "en" to "fr" keeps it, while
// "ja" drops it.
void VoxtralService::applyLanguage(const std::string& code) {
  selectedLanguage_ = code;
  useLatinFilter_ = isLatinScriptLanguage(code);
  if (!useLatinFilter_) {
    latinFilterMask_.reset();
    return;
  }
  // Either the mask is already there, or nothing is loaded yet and loadModel calls this again once
  // it is.
  if (latinFilterMask_ || !tokenizer_ || !config_) return;
  latinFilterMask_ = buildLatinFilterMask(config_->vocabSize, tokenizer_->numSpecialTokens(),
                                          tokenizer_->latinScriptTokenIds());
  log_.info("Pre-computed Latin filter mask for %ld model vocab tokens (tokenizer has %ld)", config_->vocabSize,
            static_cast<std::int64_t>(tokenizer_->vocabSize()));
}

void VoxtralService::setPartialResultCallback(PartialResultCallback callback) {
  auto turn = turns().take();
  // The callback is called on the worker while the transcribing or feeding call still holds the
  // turn, so time spent in it delays decoding.
  partialResultCallback_ = std::move(callback);
}

void VoxtralService::setTemperature(float temperature) {
  auto turn = turns().take();
  if (temperature > 0)
    log_.error(
        "Non-zero temperature (%f) for Voxtral transcription is not recommended by Mistral. This may cause "
        "hallucinations.",
        temperature);
  // Stored even after the warning. At zero or below, sampling takes the most likely token.
  temperature_ = temperature;
}

void VoxtralService::setRepetitionPenalty(float penalty) {
  auto turn = turns().take();
  repetitionPenalty_ = penalty;
}

void VoxtralService::setRepetitionWindow(std::int64_t window) {
  auto turn = turns().take();
  repetitionWindow_ = window;
}

void VoxtralService::setMaxConsecutiveBigrams(std::int64_t threshold) {
  auto turn = turns().take();
  maxConsecutiveBigrams_ = threshold;
}

VoxtralService::Settings VoxtralService::settings() {
  auto turn = turns().take();
  // A copy taken under the turn, so the values belong together and later changes do not reach the
  // caller.
  return {selectedLanguage_, temperature_, repetitionPenalty_, repetitionWindow_, maxConsecutiveBigrams_,
          useLatinFilter_};
}

bool VoxtralService::isLoading() {
  auto turn = turns().take();
  return isLoading_;
}

std::uint64_t VoxtralService::loadGeneration() {
  auto turn = turns().take();
  return loadGeneration_;
}

std::optional<std::vector<float>> VoxtralService::latinFilterMask() {
  auto turn = turns().take();
  return latinFilterMask_;
}

std::optional<VoxtralService::StreamingSnapshot> VoxtralService::streamingSnapshot() {
  auto turn = turns().take();
  if (!streamingState_) return std::nullopt;
  const StreamingState& s = *streamingState_;
  return StreamingSnapshot{s.outputTokens, s.decoderPosition, s.hitEOS, s.lastToken};
}

std::optional<VoxtralTokenizer> VoxtralService::tokenizer() {
  auto turn = turns().take();
  return tokenizer_;
}

// ---------------------------------------------------------------- sampling

VoxtralSamplingRules VoxtralService::rules() const {
  // The rules point into latinFilterMask_ and hold no copy. That works because they are used up
  // within one sampling step, during which the turn keeps the mask from being reset.
  return {repetitionPenalty_, repetitionWindow_, maxConsecutiveBigrams_,
          useLatinFilter_ && latinFilterMask_ ? &*latinFilterMask_ : nullptr};
}

// previous must already contain the token just fed, so that the penalty and the repeat guard count
// it.
std::int32_t VoxtralService::sampleToken(const mx::array& logits, std::span<const std::int32_t> previous) {
  std::vector<float> row = lastLogitsRow(logits);
  applyVoxtralRules(row, previous, rules());
  return pickVoxtralToken(row, temperature_, random_);
}

// The token after the prompt is picked from the raw logits: no mask, penalty or guard applies,
// even with the Latin filter on.
std::int32_t VoxtralService::sampleFirstToken(const mx::array& logits) {
  return pickVoxtralToken(lastLogitsRow(logits), temperature_, random_);
}

mx::array VoxtralService::languageModel(const mx::array& tokens, const mx::array& audio, const mx::array& tCond,
                                        VoxtralCaches* caches) const {
  if (deps_.languageModel) return deps_.languageModel(*model_, tokens, audio, tCond, caches);
  return model_->languageModel(tokens, audio, tCond, caches);
}

void VoxtralService::announce(const std::vector<std::int32_t>& tokens) const {
  if (!partialResultCallback_) return;
  // The callback gets the whole text so far, not just the new piece, so the full list is decoded
  // each time. Text that is only whitespace is not reported.
  const std::string text = text::trimmed(tokenizer_->decode(tokens));
  if (!text.empty()) partialResultCallback_(text);
}

// ---------------------------------------------------------------- batch

std::string VoxtralService::transcribe(std::span<const float> samples) {
  print("transcribe() called with " + std::to_string(samples.size()) + " samples");
  auto turn = turns().take();
  // The empty stop token means that a load started from here cannot be cancelled by the caller.
  ensureLoaded(turn, {});
  if (!model_ || !config_ || !tokenizer_) {
    print("ERROR: model not ready after ensureModelLoaded");
    throw TranscriptionEngineError::modelNotReady();
  }
  // A whole recording with NaN or infinity is refused, whereas feedAudio turns such samples into
  // silence to keep a live session going.
  if (!allFinite(samples)) throw TranscriptionEngineError::transcriptionFailed("audio contains non-finite samples");
  print("Starting generate()...");
  std::string text;
  try {
    text = worker_->run([&] { return generate(samples); });
  } catch (const TranscriptionEngineError&) {
    throw;
  } catch (const std::exception& e) {
    // Errors of the engine's own type pass unchanged above; anything else is wrapped, so callers
    // meet one error type from decoding.
    log_.error("Transcription failed: %s", e.what());
    throw TranscriptionEngineError::transcriptionFailed(e.what());
  }
  print("generate() returned: '" + text + "' (" + std::to_string(text.size()) + " chars)");
  return text;
}

std::string VoxtralService::generate(std::span<const float> samples) {
  const VoxtralTokenizer& tok = *tokenizer_;
  const std::int64_t delay = delayTokens();
  print("Step 1: Computing mel spectrogram for " + std::to_string(samples.size()) + " samples");
  // Silence in front lies under the prompt, and silence behind gives the decoder steps in which to
  // emit words that lag by the delay.
  const std::vector<float> padded = voxtralPadAudio(samples, kLeftPadTokens, rightPadTokens(delay));
  const mx::array mel = voxtralLogMel(padded);
  mx::eval(mel);
  print("Mel shape: " + shapeOf(mel));

  print("Step 2: Encoding audio...");
  const mx::array audio = model_->encodeAudio(mel);
  mx::eval(audio);
  const int t = audio.shape(0);
  print("Audio encoded: " + std::to_string(t) + " tokens, shape " + shapeOf(audio));

  // BOS, then 32 pads for the left padding, then one per token of delay: a delay of 6 gives 39.
  // The padding alone covers this, since 32 tokens in front and at least delay + 1 behind make 33
  // + delay.
  const int length = static_cast<int>(33 + delay);
  print("Prompt tokens (" + std::to_string(length) + "): BOS " + std::to_string(tok.bosTokenId()) + " then pads " +
        std::to_string(tok.streamingPadTokenId()) + ", delay " + std::to_string(delay));
  if (t < length) return {};  // cannot happen with the right padding above

  const mx::array tCond = model_->timeCondition(static_cast<double>(delay));
  mx::eval(tCond);
  VoxtralCaches caches = model_->makeDecoderCaches();

  print("Step 6: Prefill decode (prefixLen=" + std::to_string(length) + ")");
  // The whole prompt goes through in one pass with the first rows of audio. This fills the caches,
  // so later steps need only one token and one row each.
  mx::array logits = languageModel(promptIds(tok, length), rowsOf(audio, 0, length), tCond, &caches);
  mx::eval(logits);
  evalCaches(caches);
  std::int32_t token = sampleFirstToken(logits);
  print("First token from prefill: " + std::to_string(token));
  print("EOS token ID: " + std::to_string(tok.eosTokenId()) + ", BOS: " + std::to_string(tok.bosTokenId()) +
        ", pad: " + std::to_string(tok.streamingPadTokenId()));
  print("numSpecialTokens: " + std::to_string(tok.numSpecialTokens()));

  std::vector<std::int32_t> output;
  // On entry to each round, token has been sampled but not emitted. Round i emits it and feeds it
  // with audio row i. Audio of 59 rows after a prompt of 39 allows at most 20 rounds, so the audio
  // length bounds the output even without EOS.
  for (int i = length; i < t; ++i) {
    if (token == tok.eosTokenId()) break;
    // Added before sampling so the rules see it. Unlike advance, this loop also keeps pads and
    // other specials, which therefore count towards the penalty and the repeat guard here.
    output.push_back(token);
    announce(output);
    logits = languageModel(oneToken(token), rowsOf(audio, i, i + 1), tCond, &caches);
    const std::int32_t next = sampleToken(logits, output);
    evalCaches(caches);
    if (i < length + 3)
      print("Decode pos=" + std::to_string(i) + " token=" + std::to_string(token) + " next=" + std::to_string(next));
    token = next;
    // Hands MLX's unused buffers back now and then. Doing so at each step would throw away buffers
    // that the next step can reuse.
    if (i % 1024 == 0) mx::clear_cache();
  }
  // When the audio runs out, the last sampled token has not been emitted yet. After a break it is
  // EOS and stays out.
  if (token != tok.eosTokenId()) output.push_back(token);

  const std::string decoded = tok.decode(output);
  std::string firstIds;
  for (std::size_t i = 0; i < output.size() && i < 20; ++i) firstIds += (i ? " " : "") + std::to_string(output[i]);
  print("Generated " + std::to_string(output.size()) + " tokens: " + firstIds);
  print("Decoded text: '" + decoded + "'");
  return text::trimmed(decoded);
}

// ---------------------------------------------------------------- streaming

void VoxtralService::startStreamingSession() {
  print("startStreamingSession() BEGIN");
  auto turn = turns().take();
  ensureLoaded(turn, {});
  if (!model_ || !config_ || !tokenizer_) {
    print("startStreamingSession: model not ready after ensureModelLoaded");
    throw TranscriptionEngineError::modelNotReady();
  }
  try {
    // The session is installed only at the end of startSession, so a failure on the way leaves
    // none open.
    worker_->run([&] { startSession(); });
  } catch (const TranscriptionEngineError&) {
    throw;
  } catch (const std::exception& e) {
    log_.error("[Streaming] Starting the session failed: %s", e.what());
    throw TranscriptionEngineError::transcriptionFailed(e.what());
  }
}

void VoxtralService::startSession() {
  // A start without an end before it, or an end that came after the model was unloaded, leaves the
  // old session here. It is dropped together with its text.
  if (streamingState_) {
    print("startStreamingSession: clearing stale streaming state!");
    log_.error("[Streaming] Clearing stale streaming state before starting new session");
    streamingState_.reset();
    streaming_ = false;
    mx::clear_cache();
  }
  print("startStreamingSession: useLatinFilter=" + flag(useLatinFilter_) + ", latinFilterMask=" +
        (latinFilterMask_ ? "shape [" + std::to_string(latinFilterMask_->size()) + "]" : std::string("nil")) +
        ", temperature=" + std::to_string(temperature_));
  log_.info("[Streaming] Starting streaming session...");

  const VoxtralTokenizer& tok = *tokenizer_;
  auto s = std::make_unique<StreamingState>();
  const std::int64_t delay = delayTokens();
  s->tCond = model_->timeCondition(static_cast<double>(delay));
  mx::eval(s->tCond);
  s->decoderCache = model_->makeDecoderCaches();

  // No speech has arrived yet, so the prompt is run over the left padding alone. Its mel tail and
  // encoder state are kept, and the first real samples continue from them as if the silence had
  // preceded them in one recording.
  const std::vector<float> silence(static_cast<std::size_t>(kLeftPadTokens * kSamplesPerToken), 0.0f);
  VoxtralStreamingMel mel = voxtralStreamingLogMel(silence, std::nullopt);
  mx::eval(mel.mel);
  s->audioTail = std::move(mel.tail);
  VoxtralStreamingEncoding encoded = model_->encodeAudioStreaming(mel.mel, {});
  s->encoder = std::move(encoded.state);
  // The prompt takes its width and type from these rows, so there is nothing to go on with when no
  // group was completed.
  if (!encoded.embeddings) throw TranscriptionEngineError::transcriptionFailed("Left padding produced no audio embeddings");
  mx::eval(*encoded.embeddings);
  evalEncoderState(s->encoder);
  const int k = encoded.embeddings->shape(0);
  log_.info("[Streaming] Left-pad encoded: %ld tokens", static_cast<std::int64_t>(k));

  const int length = static_cast<int>(33 + delay), width = encoded.embeddings->shape(1);
  // The prompt is longer than the silence encoded so far. Missing rows are filled with zeros,
  // which add nothing to the token embeddings they are summed with. With 32 rows and a delay of 6,
  // the prompt of 39 gets 7 such rows.
  mx::array audio = k < length ? mx::concatenate({*encoded.embeddings,
                                                  mx::zeros({length - k, width}, encoded.embeddings->dtype())},
                                                 0)
                               : rowsOf(*encoded.embeddings, 0, length);
  mx::eval(audio);
  const mx::array logits = languageModel(promptIds(tok, length), audio, s->tCond, &s->decoderCache);
  mx::eval(logits);
  evalCaches(s->decoderCache);
  s->lastToken = sampleFirstToken(logits);
  s->decoderPosition = length;
  log_.info("[Streaming] Session initialized. First token: %d, decoder position: %ld", s->lastToken,
            static_cast<std::int64_t>(length));
  // Installed last, when everything above has succeeded, so feedAudio cannot meet a half-built
  // session.
  streamingState_ = std::move(s);
  streaming_ = true;
  // Allows one message about non-finite samples per session.
  loggedNonFinite_ = false;
  print("startStreamingSession() DONE, prefixLen=" + std::to_string(length) +
        ", firstToken=" + std::to_string(streamingState_->lastToken));
}

// One decoder step for one row of audio: handles the pending token, feeds it with that row and
// samples the next. Returns false on EOS, in which case the row is not used. feed and flush share
// it; flush passes false for announceTokens, which turns off partial results and logging.
bool VoxtralService::advance(StreamingState& s, const mx::array& embeddings, int row, bool announceTokens,
                             std::int64_t call) {
  const VoxtralTokenizer& tok = *tokenizer_;
  const std::int32_t t = s.lastToken;
  if (t == tok.eosTokenId()) {
    if (announceTokens)
      print("feedAudio #" + std::to_string(call) + ": HIT EOS at decoderPos=" + std::to_string(s.decoderPosition) +
            ", outputTokens=" + std::to_string(s.outputTokens.size()));
    s.hitEOS = true;
    return false;
  }
  // Specials carry no text, so they are not stored or announced. They still go through the decoder
  // below, because each audio row must take up one position.
  if (t == tok.streamingPadTokenId() || t < tok.numSpecialTokens()) {
    if (announceTokens && call <= 10)
      print("feedAudio #" + std::to_string(call) + ": skipped special token " + std::to_string(t) +
            " (pad=" + std::to_string(tok.streamingPadTokenId()) + ", numSpecial=" +
            std::to_string(tok.numSpecialTokens()) + ")");
  } else {
    s.outputTokens.push_back(t);
    if (announceTokens) {
      const std::size_t n = s.outputTokens.size();
      if (n <= 5 || n % 10 == 0) {
        const std::int32_t one[] = {t};
        print("feedAudio #" + std::to_string(call) + ": token[" + std::to_string(n) + "]=" + std::to_string(t) +
              " '" + tok.decode(one) + "'");
      }
      announce(s.outputTokens);
    }
  }
  const mx::array logits = languageModel(oneToken(t), rowsOf(embeddings, row, row + 1), s.tCond, &s.decoderCache);
  // Only text tokens count as history here, so a long run of pads is neither penalised nor
  // blocked.
  s.lastToken = sampleToken(logits, s.outputTokens);
  evalCaches(s.decoderCache);
  ++s.decoderPosition;
  if (announceTokens && s.decoderPosition % 1024 == 0) mx::clear_cache();
  return true;
}

void VoxtralService::feedAudio(std::span<const float> samples) {
  auto turn = turns().take();
  const std::int64_t call = ++feedAudioCallCount_;
  // Audio before a start or after an end is dropped without an error, as are the chunks that
  // follow a failure which closed the session.
  if (!streamingState_) {
    if (call <= 3)
      print("feedAudio #" + std::to_string(call) + ": streamingState is nil, dropping " +
            std::to_string(samples.size()) + " samples");
    return;
  }
  if (streamingState_->hitEOS) {
    if (call <= 3) print("feedAudio #" + std::to_string(call) + ": hitEOS, dropping");
    return;
  }
  if (!model_ || !tokenizer_ || !config_) {
    if (call <= 3) print("feedAudio #" + std::to_string(call) + ": model/tokenizer nil, dropping");
    return;
  }
  // Declared out here because samples is pointed at it below and is still read when feed runs. It
  // is filled only when a bad sample turns up, since the caller's buffer is read-only.
  std::vector<float> clean;
  if (!allFinite(samples)) {
    if (!loggedNonFinite_) log_.error("[Streaming] Audio with non-finite samples; they are fed as silence");
    loggedNonFinite_ = true;
    clean.assign(samples.begin(), samples.end());
    for (float& v : clean)
      if (!std::isfinite(v)) v = 0.0f;
    samples = clean;
  }
  try {
    worker_->run([&] { feed(samples, call); });
  } catch (const std::exception& e) {
    log_.error("[Streaming] Feeding audio failed, session closed: %s", e.what());
    // feed moves the encoder state out while it works, so after an exception the session cannot be
    // resumed. It is closed, its text is lost, and a later endStreamingSession returns an empty
    // string. The caller sees no exception.
    worker_->run([this] { closeSession(); });
  }
}

void VoxtralService::feed(std::span<const float> samples, std::int64_t call) {
  StreamingState& s = *streamingState_;
  const std::string tag = "feedAudio #" + std::to_string(call) + ": ";
  VoxtralStreamingMel mel = voxtralStreamingLogMel(samples, s.audioTail);
  // Stored before the early return below, so samples too few for a mel frame wait here for the
  // next chunk.
  s.audioTail = std::move(mel.tail);
  const int frames = mel.mel.shape(1);
  if (frames == 0) {
    if (call <= 5) print(tag + "mel frames=0, buffering");
    return;
  }
  mx::eval(mel.mel);
  const bool verbose = call < 6 || call % 20 == 0;
  if (verbose) print(tag + "mel frames=" + std::to_string(frames));
  // The state is moved in and must be put back straight away, even when no embedding came out, or
  // the tails and caches of earlier chunks would be lost.
  VoxtralStreamingEncoding encoded = model_->encodeAudioStreaming(mel.mel, std::move(s.encoder));
  s.encoder = std::move(encoded.state);
  if (!encoded.embeddings) {
    // Chunks that complete no group still change the tails and caches. Evaluating them now keeps
    // several such chunks from piling up unevaluated work.
    evalEncoderState(s.encoder);
    if (verbose) print(tag + "no encoder embeds yet (accumulating)");
    return;
  }
  mx::eval(*encoded.embeddings);
  evalEncoderState(s.encoder);
  const int n = encoded.embeddings->shape(0);
  if (call < 11 || call % 20 == 0)
    print(tag + "nNewTokens=" + std::to_string(n) + ", totalOutputTokens=" + std::to_string(s.outputTokens.size()) +
          ", decoderPos=" + std::to_string(s.decoderPosition));
  // Each embedding drives one decoder step. After EOS the remaining rows of the chunk are left
  // unused.
  for (int i = 0; i < n; ++i)
    if (!advance(s, *encoded.embeddings, i, true, call)) break;
}

std::string VoxtralService::endStreamingSession() {
  auto turn = turns().take();
  if (!streamingState_) {
    print("endStreamingSession: streamingState is nil, returning empty");
    return {};
  }
  if (!model_ || !tokenizer_ || !config_) {
    print("endStreamingSession: model/tokenizer nil, returning empty");
    return {};
  }
  StreamingState& s = *streamingState_;
  print("endStreamingSession: BEGIN outputTokens=" + std::to_string(s.outputTokens.size()) +
        " hitEOS=" + flag(s.hitEOS) + " decoderPos=" + std::to_string(s.decoderPosition));
  log_.info("[Streaming] Ending session, flushing with right-padding...");
  // After EOS there is no more text to bring out, so the closing silence is not run.
  if (!s.hitEOS) {
    try {
      worker_->run([&] { flush(s); });
    } catch (const std::exception& e) {
      // Unlike a failure in feedAudio, this one keeps the tokens gathered so far and returns their
      // text.
      log_.error("[Streaming] Flushing failed, returning the text so far: %s", e.what());
    }
  }
  // Decoded before the session is closed, because s refers to the state that closeSession frees.
  const std::string text = text::trimmed(tokenizer_->decode(s.outputTokens));
  print("endStreamingSession: DONE totalTokens=" + std::to_string(s.outputTokens.size()) +
        " hitEOS=" + flag(s.hitEOS) + " text='" + text + "'");
  // Logs the first 80 characters, cut at a character boundary: dropCharacters gives what follows
  // them, and subtracting its byte length leaves theirs. If 200 bytes leave 110 after the drop,
  // the first 90 are shown.
  log_.info("[Streaming] Session ended. Total tokens: %ld, text: '%s...'",
            static_cast<std::int64_t>(s.outputTokens.size()), text.substr(0, text.size() - text::dropCharacters(text, 80).size()));
  // The count limits the log lines to a session's first calls, so it starts over for the next one.
  feedAudioCallCount_ = 0;
  worker_->run([this] { closeSession(); });
  return text;
}

void VoxtralService::flush(StreamingState& s) {
  const VoxtralTokenizer& tok = *tokenizer_;
  // This silence continues from the session's own mel tail and pushes the last words through the
  // delay, as the right padding does in generate.
  const std::vector<float> silence(static_cast<std::size_t>(rightPadTokens(delayTokens()) * kSamplesPerToken), 0.0f);
  VoxtralStreamingMel mel = voxtralStreamingLogMel(silence, s.audioTail);
  s.audioTail = std::move(mel.tail);
  if (mel.mel.shape(1) > 0) {
    mx::eval(mel.mel);
    VoxtralStreamingEncoding encoded = model_->encodeAudioStreaming(mel.mel, std::move(s.encoder));
    s.encoder = std::move(encoded.state);
    if (encoded.embeddings) {
      mx::eval(*encoded.embeddings);
      for (int i = 0; i < encoded.embeddings->shape(0); ++i)
        if (!advance(s, *encoded.embeddings, i, false, 0)) return;  // EOS: no final token
    }
  }
  // The last sampled token has no audio row left to carry it through advance, so it is added here
  // under the same test for specials.
  const std::int32_t t = s.lastToken;
  if (t != tok.eosTokenId() && t != tok.streamingPadTokenId() && t >= tok.numSpecialTokens())
    s.outputTokens.push_back(t);
}

// Runs on the worker because it frees arrays. The buffers are cleared after the reset, so those
// the session has just given up are released too.
void VoxtralService::closeSession() {
  streamingState_.reset();
  streaming_ = false;
  mx::clear_cache();
}

}  // namespace mirel::voxtral
