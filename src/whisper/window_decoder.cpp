/*
 * Turns one encoded audio window into tokens, text and the scores that describe them.
 * initialTokens() lays out the prompt, and decode() feeds it in one pass, then repeats a cycle of
 * filtering the logits, picking a token and feeding it back. The token context lives in the shared
 * LogitsSource, so decode() and detectLanguage() reset it before feeding and must not be
 * interleaved on one source. decode() works out where the prefix begins from the layout
 * initialTokens() produces, so both need the same options and must change together.
 */
#include "whisper/window_decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include "whisper/engine_error.h"
#include "whisper/logit_filters.h"

namespace mirel::whisper {

namespace {

constexpr double kTimePrecision = 0.02;  // seconds per timestamp step

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

WindowDecoder::WindowDecoder(LogitsSource& source, const Tokenizer& tokenizer, bool multilingual)
    : source_(source), tokenizer_(tokenizer), multilingual_(multilingual) {}

std::vector<int> WindowDecoder::initialTokens(const std::vector<int>& prompt, const std::optional<int>& languageToken,
                                              const DecodingOptions& options) const {
  const SpecialTokens& sp = tokenizer_.special();
  const int nCtx = source_.textContext();
  const int nVocab = source_.vocabularySize();
  // Control ids in a prompt or prefix are dropped: decode() searches for the first
  // start-of-transcript id, and a stray one would shift every position derived from it.
  auto usable = [&](int id) { return id >= 0 && id < nVocab && (tokenizer_.isText(id) || tokenizer_.isTimestamp(id)); };

  std::vector<int> kept;
  for (int id : prompt)
    if (usable(id)) kept.push_back(id);
  // With a context of 448 this keeps the last 223 ids, which with the start-of-previous marker
  // fill half the context.
  const std::size_t maxPrompt = static_cast<std::size_t>(std::max(nCtx / 2 - 1, 0));
  if (kept.size() > maxPrompt) kept.erase(kept.begin(), kept.end() - static_cast<long>(maxPrompt));

  std::vector<int> sequence{sp.startOfTranscript};
  if (multilingual_) {
    // Falls back from the given language to English, then the first listed language, then a
    // repeated start token. Some id is pushed in every case because decode() counts on exactly two
    // ids, language and task, after the start token of a multilingual model.
    sequence.push_back(languageToken.value_or(tokenizer_.languageToken("en").value_or(sp.languages.empty()
                                                                                        ? sp.startOfTranscript
                                                                                        : sp.languages.front().second)));
    sequence.push_back(options.task == DecodingTask::translate ? sp.translate : sp.transcribe);
  }
  if (options.withoutTimestamps) sequence.push_back(sp.noTimestamps);
  if (options.prefixTokens) {
    std::vector<int> prefix;
    for (int id : *options.prefixTokens)
      if (usable(id)) prefix.push_back(id);
    // A quarter of the context, 112 ids of 448; a longer prefix loses its oldest ids, as the
    // prompt does.
    const std::size_t maxPrefix = static_cast<std::size_t>(std::max(nCtx / 4, 0));
    if (prefix.size() > maxPrefix) prefix.erase(prefix.begin(), prefix.end() - static_cast<long>(maxPrefix));
    sequence.insert(sequence.end(), prefix.begin(), prefix.end());
  }
  // Leave room for at least one sampled token: older prompt ids go first.
  while (!kept.empty() && static_cast<int>(kept.size() + 1 + sequence.size()) > nCtx - 1) kept.erase(kept.begin());

  std::vector<int> tokens;
  if (!kept.empty()) {
    tokens.push_back(sp.startOfPrevious);
    tokens.insert(tokens.end(), kept.begin(), kept.end());
  }
  tokens.insert(tokens.end(), sequence.begin(), sequence.end());
  // Reached only when the sequence without any prompt fills the context, since the loop above has
  // by then dropped every prompt id. At 448 the longest result is 1 + 223 + 4 + 112 = 340 ids.
  if (static_cast<int>(tokens.size()) >= nCtx)
    throw EngineError("the initial tokens (" + std::to_string(tokens.size()) + ") do not fit the text context (" +
                      std::to_string(nCtx) + ")");
  return tokens;
}

std::string WindowDecoder::detectLanguage() {
  const SpecialTokens& sp = tokenizer_.special();
  source_.resetTokens();
  const auto logits = source_.feed({sp.startOfTranscript}, {0}).at(0);
  // Clears the start token just fed, so it does not precede whatever is fed next.
  source_.resetTokens();
  // Stays "en" when no language id lies inside the logits; on a tie the language listed first
  // wins.
  std::string best = "en";
  float bestLogit = -std::numeric_limits<float>::infinity();
  for (const auto& [code, id] : sp.languages) {
    if (id < static_cast<int>(logits.size()) && logits[static_cast<std::size_t>(id)] > bestLogit) {
      bestLogit = logits[static_cast<std::size_t>(id)];
      best = code;
    }
  }
  return best;
}

// The initial tokens must contain the start-of-transcript id. The generator is used only above
// temperature 0, so greedy decoding does not advance it.
WindowDecoding WindowDecoder::decode(const std::vector<int>& initial, float temperature, const DecodingOptions& options,
                                     std::mt19937_64& rng, std::stop_token stop, TranscriptionTimings& timings) {
  const SpecialTokens& sp = tokenizer_.special();
  const int nCtx = source_.textContext();

  const int sotIndex =
      static_cast<int>(std::find(initial.begin(), initial.end(), sp.startOfTranscript) - initial.begin());
  // Given words are the start of the text: the timestamp rules read them
  // as if sampled, so the model may go on with the segment they open or
  // close it (a timestamp pair) as it would have.
  const int prefixStart = sotIndex + 1 + (multilingual_ ? 2 : 0) + (options.withoutTimestamps ? 1 : 0);
  // The size check covers a prefix whose ids were all filtered out. For a multilingual model with
  // timestamps and no prompt, the prefix starts at 3: three initial ids mean no prefix, five mean
  // two given ids.
  const bool given = options.prefixTokens && !options.prefixTokens->empty() && prefixStart < static_cast<int>(initial.size());
  LogitRules rules;
  rules.sampleBegin = static_cast<int>(initial.size());
  if (given) rules.textBegin = prefixStart;
  rules.timestamps = !options.withoutTimestamps;
  // Converts seconds to timestamp steps, so 1.0 s becomes 50; rounding keeps a quotient just under
  // a whole step from losing one.
  if (options.maxInitialTimestamp)
    rules.maxInitialTimestampIndex = static_cast<int>(std::lround(*options.maxInitialTimestamp / kTimePrecision));
  // Control tokens never belong in a transcript.
  for (int id = sp.endOfText + 1; id < sp.timestampBegin; ++id) rules.suppressed.push_back(id);
  if (options.suppressTokens)
    rules.suppressed.insert(rules.suppressed.end(), options.suppressTokens->begin(), options.suppressTokens->end());
  if (options.suppressBlank) {
    rules.blank = tokenizer_.encode(" ");
    rules.blank.push_back(sp.endOfText);
  }

  auto start = std::chrono::steady_clock::now();
  source_.resetTokens();
  // Asks for two rows: the one after the start token gives the no-speech probability, the last one
  // the first sampled token. With three prompt ids and a multilingual model using timestamps,
  // these are positions 4 and 6.
  auto rows = source_.feed(initial, {sotIndex, static_cast<int>(initial.size()) - 1});
  timings.prefill += secondsSince(start);

  WindowDecoding result;
  result.temperature = temperature;
  {
    // Taken before any rule touches the logits, because the rules suppress the no-speech id along
    // with the other control tokens.
    const auto lp = logSoftmax(rows.at(0));
    if (sp.noSpeech < static_cast<int>(lp.size())) result.noSpeechProb = std::exp(lp[static_cast<std::size_t>(sp.noSpeech)]);
  }
  std::vector<float> logits = std::move(rows.at(1));
  std::vector<int> tokens = initial;

  start = std::chrono::steady_clock::now();
  const int sampleLength = std::max(options.sampleLength, 1);
  bool firstTextJudged = false;
  for (int step = 0; step < sampleLength; ++step) {
    if (stop.stop_requested()) throw TranscriptionCancelled();
    // The rules edit the logits in place and must run before the softmax, so that both the choice
    // and its score see the filtered values.
    applyLogitRules(logits, tokens, rules, sp);
    const auto logprobs = logSoftmax(logits);
    // The score comes from the log-softmax without temperature, which keeps averages comparable
    // between attempts at different temperatures.
    int next = temperature <= 0.0f ? argmax(logits) : sampleTopK(logits, temperature, options.topK, rng);
    float lp = logprobs[static_cast<std::size_t>(next)];
    // Token and score are replaced together, so the sum describes the token that is really fed.
    // Sampled or prefixed windows keep their own pick.
    if (step == 0 && !given && temperature <= 0.0f && tokenizer_.isTimestamp(next))
      std::tie(next, lp) = likeliestStartTimestamp(logprobs, sp.timestampBegin, kStartTimestampSpread);
    // A non-finite score counts as 0, since one infinity would make the whole average useless.
    result.sumLogProb += std::isfinite(lp) ? lp : 0.0f;
    // The first word decides, not the timestamp before it: after a pause the
    // model spreads the first timestamp over neighbouring steps, which says
    // nothing about how sure it is of what was said.
    if (!firstTextJudged && tokenizer_.isText(next)) {
      result.firstTokenLogProb = lp;
      firstTextJudged = true;
    }
    ++timings.decodedTokens;
    // The closing token has already been added to the sum and the count but is not stored, hence
    // the extra one in the average's divisor.
    if (next == sp.endOfText) break;
    tokens.push_back(next);
    // The decoder has n_text_ctx positions; a token that cannot be fed ends the window.
    if (static_cast<int>(tokens.size()) >= nCtx || step + 1 == sampleLength) break;
    // Only the new token is fed, as the source keeps the earlier ones. The last token of a window
    // is not fed, because nobody would read its logits.
    logits = std::move(source_.feed({next}, {0}).at(0));
  }
  timings.decoding += secondsSince(start);

  result.tokens.assign(tokens.begin() + static_cast<long>(initial.size()), tokens.end());
  // Three tokens and a sum of -2.0 give -0.5. The extra one also keeps an empty window from
  // dividing by zero.
  result.avgLogProb = result.sumLogProb / static_cast<float>(result.tokens.size() + 1);
  std::vector<int> text;
  for (int id : result.tokens)
    if (tokenizer_.isText(id)) text.push_back(id);
  result.text = tokenizer_.decode(text);
  result.compressionRatio = compressionRatio(result.text);
  return result;
}

}  // namespace mirel::whisper
