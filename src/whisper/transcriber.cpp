/*
 * Turns a recording into timed text by moving a seek position, counted in mel frames, through each
 * clip span. For each window, transcribe encodes the audio, builds the initial tokens, decodes at
 * rising temperatures until needsFallback accepts the result or the attempts run out, and cuts the
 * tokens into segments at their timestamps. Those timestamps also decide where the next window
 * starts. A window must be encoded before language detection or decoding, which work on what the
 * source last encoded. The random generator and the source are shared by all calls on one
 * Transcriber, so calls must not overlap.
 */
#include "whisper/transcriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/logging.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "whisper/engine_error.h"
#include "whisper/log_mel.h"
#include "whisper/non_speech.h"
#include "whisper/window_decoder.h"

namespace mirel::whisper {

namespace mx = mlx::core;

namespace {

constexpr int kInputStride = 2;  // mel frames per encoder position
// Seconds per timestamp step: the token timestampBegin + 150 means 150 * 0.02 = 3.00 s after the
// window's start.
constexpr double kTimePrecision = static_cast<double>(kInputStride * kHopLength) / kSampleRate;  // 0.02 s

const base::Logger& logger() {
  static const base::Logger log{"WhisperEngine"};
  return log;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void validate(std::span<const float> samples, const DecodingOptions& options) {
  if (options.wordTimestamps) throw EngineError("Word timestamps are not supported by this engine");
  if (options.sampleLength <= 0)
    throw EngineError("sampleLength must be positive, got " + std::to_string(options.sampleLength));
  // NaN compares false with 0, so the isfinite test is what rejects it.
  if (options.temperature < 0 || !std::isfinite(options.temperature))
    throw EngineError("temperature must be a finite value of 0 or more");
  if (options.temperatureFallbackCount < 0) throw EngineError("temperatureFallbackCount must not be negative");
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (!std::isfinite(samples[i]))
      throw EngineError("Sample " + std::to_string(i) + " is not a finite number; the audio cannot be transcribed");
}

// The spans to decode, in frames: clipTimestamps pairs, an open last span
// running to the end.
std::vector<std::pair<int, int>> clipSpans(const std::vector<float>& clip, int contentFrames) {
  std::vector<int> points;
  // Clamping keeps a clip time past the recording at its last frame, so its span comes out short
  // or empty and not out of range.
  for (float t : clip) points.push_back(std::clamp(static_cast<int>(std::lround(t * kFramesPerSecond)), 0, contentFrames));
  if (points.empty()) points.push_back(0);
  // An odd count leaves the last start without an end. For 10 s of audio (1000 frames), {1, 2, 4}
  // becomes 100-200 and 400-1000, and an empty list becomes 0-1000.
  if (points.size() % 2 == 1) points.push_back(contentFrames);
  std::vector<std::pair<int, int>> spans;
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) spans.emplace_back(points[i], points[i + 1]);
  return spans;
}

// An unset threshold switches its test off. The silence test comes last because it overrides the
// others: with thresholds 0.6 and -1.0, a window at no-speech 0.7 and average -1.3 first asks for
// a fallback, then has it withdrawn.
bool needsFallback(const WindowDecoding& d, const DecodingOptions& o) {
  bool fallback = false;
  if (o.compressionRatioThreshold && d.compressionRatio > *o.compressionRatioThreshold) fallback = true;
  if (o.logProbThreshold && d.avgLogProb < *o.logProbThreshold) fallback = true;
  if (o.firstTokenLogProbThreshold && d.firstTokenLogProb < *o.firstTokenLogProbThreshold) fallback = true;
  // Silence: decoding again would only invent words.
  if (o.noSpeechThreshold && d.noSpeechProb > *o.noSpeechThreshold && o.logProbThreshold &&
      d.avgLogProb < *o.logProbThreshold)
    fallback = false;
  return fallback;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // For blank text first is npos, and substr would throw on it.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

Transcriber::Transcriber(LogitsSource& source, const Tokenizer& tokenizer, bool multilingual, int nMels)
    : source_(source), tokenizer_(tokenizer), multilingual_(multilingual), nMels_(nMels) {}

TranscriptionResult Transcriber::transcribe(std::span<const float> samples, const DecodingOptions& options,
                                            std::stop_token stop) {
  validate(samples, options);
  rng_.seed(seed_);
  const auto started = std::chrono::steady_clock::now();
  TranscriptionResult result;
  // For a multilingual model this may be empty or a code the tokenizer does not know; the language
  // choice below or the first window's detection then replaces it.
  result.language = multilingual_ ? options.language.value_or("") : "en";
  if (samples.empty()) return result;

  const SpecialTokens& sp = tokenizer_.special();
  WindowDecoder decoder(source_, tokenizer_, multilingual_);

  auto phase = std::chrono::steady_clock::now();
  const mx::array mel = logMelSpectrogram(samples, nMels_, kWindowSamples);
  result.timings.logMel = secondsSince(phase);
  // The spectrogram ends with one window of silence. Taking it off keeps seek inside the real
  // audio.
  const int contentFrames = mel.shape(0) - kWindowFrames;
  int endFrames = contentFrames;
  if (options.maxWindowSeek) endFrames = std::clamp(*options.maxWindowSeek, 0, contentFrames);

  std::optional<int> languageToken;
  bool detect = false;
  if (multilingual_) {
    if (options.language) {
      languageToken = tokenizer_.languageToken(*options.language);
      if (!languageToken) {
        logger().error("Language '%s' is not among the model's languages; detecting the language instead",
                       *options.language);
        // This turns detection on even when options.detectLanguage is false, since no token exists
        // for the requested code.
        detect = true;
      }
    } else {
      detect = options.detectLanguage;
      if (!detect) result.language = "en", languageToken = tokenizer_.languageToken("en");
    }
  }
  const std::vector<int> prompt = options.promptTokens.value_or(std::vector<int>{});
  const int windowClipFrames = static_cast<int>(std::lround(options.windowClipTime * kFramesPerSecond));

  // The copy differs only in having no prefix tokens. The window count that chooses between the
  // two runs across all spans, so the first window of a second span gets this copy too.
  DecodingOptions later = options;
  later.prefixTokens.reset();
  std::vector<int> initial;
  for (const auto& [spanStart, spanEndRaw] : clipSpans(options.clipTimestamps, contentFrames)) {
    const int spanEnd = std::min(spanEndRaw, endFrames);
    int seek = spanStart;
    bool firstInSpan = true;
    while (seek < spanEnd) {
      // A short tail is more often a hallucination than speech.
      if (!firstInSpan && spanEnd - seek <= windowClipFrames) break;
      firstInSpan = false;
      if (stop.stop_requested()) throw TranscriptionCancelled();

      // At least 1, because the loop runs only while seek is below spanEnd. Every advance by
      // segmentSize therefore makes progress.
      const int segmentSize = std::min({kWindowFrames, contentFrames - seek, spanEnd - seek});
      mx::array window = mx::slice(mel, {seek, 0}, {seek + segmentSize, nMels_});
      // The encoder has a fixed number of positions and rejects any other length, so a short
      // window is filled up at its end.
      if (segmentSize < kWindowFrames) window = mx::pad(window, {{0, kWindowFrames - segmentSize}, {0, 0}});
      phase = std::chrono::steady_clock::now();
      source_.encodeWindow(window);
      result.timings.encoder += secondsSince(phase);
      ++result.timings.windows;

      if (detect) {
        phase = std::chrono::steady_clock::now();
        result.language = decoder.detectLanguage();
        languageToken = tokenizer_.languageToken(result.language);
        result.timings.languageDetection += secondsSince(phase);
        // One detection serves the whole recording; later windows reuse languageToken.
        detect = false;
      }
      // Given words start the clip's text, not a later window's.
      const DecodingOptions& windowOptions = result.timings.windows == 1 ? options : later;
      initial = decoder.initialTokens(prompt, languageToken, windowOptions);

      WindowDecoding decoded;
      // A count of 2 allows three decodes: from 0.0 with an increment of 0.2 they run at 0.0, 0.2
      // and 0.4. With a count of 0 the first decode stands.
      for (int attempt = 0; attempt <= options.temperatureFallbackCount; ++attempt) {
        const float temperature = options.temperature + attempt * options.temperatureIncrementOnFallback;
        decoded = decoder.decode(initial, temperature, windowOptions, rng_, stop, result.timings);
        if (!needsFallback(decoded, options)) break;
        // The last attempt has no successor, so a failure there is not counted as a fallback.
        if (attempt < options.temperatureFallbackCount) ++result.timings.fallbacks;
      }

      const double timeOffset = static_cast<double>(seek) / kFramesPerSecond;
      const double windowEnd = static_cast<double>(seek + segmentSize) / kFramesPerSecond;
      // Unlike needsFallback, this also skips the window when no log-probability threshold is set:
      // the no-speech probability then decides alone. An average above the threshold saves the
      // text.
      if (options.noSpeechThreshold && decoded.noSpeechProb > *options.noSpeechThreshold &&
          !(options.logProbThreshold && decoded.avgLogProb > *options.logProbThreshold)) {
        if (options.verbose) logger().info("Window at %.2f s holds no speech", timeOffset);
        seek += segmentSize;
        continue;
      }

      const std::vector<int>& tokens = decoded.tokens;
      auto isTs = [&](int id) { return id >= sp.timestampBegin; };
      std::vector<std::pair<std::size_t, std::size_t>> slices;  // [begin, end) of each segment
      std::vector<std::size_t> consecutive;
      // Two timestamps side by side are the end of one segment and the start of the next; the
      // index stored is that of the second.
      for (std::size_t i = 1; i < tokens.size(); ++i)
        if (isTs(tokens[i - 1]) && isTs(tokens[i])) consecutive.push_back(i);
      // Text closed by one lone timestamp means that nothing was begun after it, so the rest of
      // the window can be skipped.
      const bool singleTimestampEnding =
          tokens.size() >= 2 && !isTs(tokens[tokens.size() - 2]) && isTs(tokens.back());
      const int previousSeek = seek;
      std::vector<TranscriptionSegment> windowSegments;
      auto addSegment = [&](std::size_t begin, std::size_t end, double startTime, double endTime) {
        TranscriptionSegment s;
        s.seek = previousSeek;
        // Timestamps that point into the padding are pulled back to the end of the audio. An end
        // before its start becomes equal to it, and the segment is then dropped below.
        s.start = std::clamp(startTime, timeOffset, windowEnd);
        s.end = std::clamp(endTime, s.start, windowEnd);
        std::vector<int> text;
        for (std::size_t i = begin; i < end; ++i) {
          if (tokenizer_.isText(tokens[i])) text.push_back(tokens[i]);
          if (!options.skipSpecialTokens || tokenizer_.isText(tokens[i])) s.tokens.push_back(tokens[i]);
        }
        s.text = tokenizer_.decode(text);
        s.temperature = decoded.temperature;
        s.avgLogProb = decoded.avgLogProb;
        s.compressionRatio = decoded.compressionRatio;
        s.noSpeechProb = decoded.noSpeechProb;
        // Nothing said, in no time, or only a label for a sound ("[BLANK_AUDIO]").
        if (s.start == s.end || trimmed(s.text).empty() || isNonSpeechAnnotation(s.text)) return;
        windowSegments.push_back(std::move(s));
      };

      // Tokens <0.00> a b <2.00> <2.00> c <5.00> give the cut 4, and the lone ending adds 7. The
      // segments are [0, 4) from 0.00 to 2.00 and [4, 7) from 2.00 to 5.00.
      if (!consecutive.empty()) {
        if (singleTimestampEnding) consecutive.push_back(tokens.size());
        std::size_t last = 0;
        for (std::size_t current : consecutive) {
          addSegment(last, current, timeOffset + (tokens[last] - sp.timestampBegin) * kTimePrecision,
                     timeOffset + (tokens[current - 1] - sp.timestampBegin) * kTimePrecision);
          last = current;
        }
        // Without a lone ending, a last closing timestamp of 13.00 s is 650 steps, so seek moves
        // 650 * 2 = 1300 frames.
        if (singleTimestampEnding) {
          seek += segmentSize;
        } else {
          // The last segment is unfinished: the next window starts at its timestamp.
          seek += (tokens[last - 1] - sp.timestampBegin) * kInputStride;
        }
      } else {
        // A window that opens with a timestamp says where its speech starts:
        // after a pause that is seconds into the window. Its end is the last
        // timestamp after that one, else the end of the window.
        const bool opens = !tokens.empty() && isTs(tokens.front());
        const double start = opens ? (tokens.front() - sp.timestampBegin) * kTimePrecision : 0.0;
        // Despite its name this is the end offset from the window's start, not a length: <3.00> a
        // <7.00> in a window at 30 s gives 33.00 to 37.00.
        double duration = static_cast<double>(segmentSize) / kFramesPerSecond;
        int lastTimestamp = -1;
        for (std::size_t i = opens ? 1 : 0; i < tokens.size(); ++i)
          if (isTs(tokens[i])) lastTimestamp = tokens[i];
        // The strict comparison ignores both "none found" (-1) and a 0.00 stamp, which would leave
        // the segment without any time.
        if (lastTimestamp > sp.timestampBegin) duration = (lastTimestamp - sp.timestampBegin) * kTimePrecision;
        addSegment(0, tokens.size(), timeOffset + start, timeOffset + duration);
        seek += segmentSize;
      }
      // A closing timestamp of 0.00 advances by nothing and would otherwise loop forever.
      if (seek <= previousSeek) seek = previousSeek + segmentSize;  // never decode the same window twice

      if (options.verbose)
        for (const auto& s : windowSegments) logger().info("[%.2f --> %.2f] %s", s.start, s.end, s.text);
      for (auto& s : windowSegments) {
        // Numbered after the drops in addSegment, so ids have no gaps and equal the index in
        // segments.
        s.id = static_cast<int>(result.segments.size());
        result.segments.push_back(std::move(s));
      }
    }
  }

  // Segments are joined without a separator: spaces between them must come from their own texts,
  // and only the outer ones are trimmed.
  std::string text;
  for (const auto& s : result.segments) text += s.text;
  result.text = trimmed(text);
  result.timings.total = secondsSince(started);
  return result;
}

}  // namespace mirel::whisper
