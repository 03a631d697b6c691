#include "transcription/live_context.h"

#include <algorithm>
#include <cmath>

#include "transcription/hallucination_filter.h"

namespace mirel::transcription {

namespace {

constexpr double kSampleRate = 16000.0;
// Words kept for the prompt; the engine keeps its latest tokens.
constexpr std::size_t kKeptWords = 200;
// The engine times a segment that goes on from given words from the clip's
// start: one timed before this did.
constexpr double kGivenSegmentStart = 0.05;

std::string joined(std::span<const TimedWord> words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

}  // namespace

void LiveContext::keep(std::span<const float> fresh) {
  context_.insert(context_.end(), fresh.begin(), fresh.end());
  if (context_.size() > kContextSamples) {
    const std::size_t dropped = context_.size() - kContextSamples;
    context_.erase(context_.begin(), context_.begin() + static_cast<std::ptrdiff_t>(dropped));
    contextStart_ += static_cast<double>(dropped) / kSampleRate;
  }
  if (words_.size() > kKeptWords) {
    const std::size_t dropped = words_.size() - kKeptWords;
    words_.erase(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(dropped));
    latestFrom_ -= std::min(latestFrom_, dropped);
  }
}

void LiveContext::remember(std::span<const float> samples, std::size_t overlap,
                           const std::vector<WhisperPipeline::TimedText>& timed, bool stored) {
  const std::size_t repeated = std::min(overlap, samples.size());
  // The repeated samples are the context's last ones.
  const double clipStart =
      contextStart_ + static_cast<double>(context_.size() - std::min(context_.size(), repeated)) / kSampleRate;
  if (stored) {
    const auto words = timedWords(timed, clipStart);
    latestFrom_ = words_.size();
    words_.insert(words_.end(), words.begin(), words.end());
  }
  keep(samples.subspan(repeated));
}

LiveContext::Heard LiveContext::hear(const Engine& engine, std::span<const float> samples, std::size_t overlap,
                                     bool filterHallucinations) {
  const std::span<const float> fresh = samples.subspan(std::min(overlap, samples.size()));
  const double freshStart = contextStart_ + static_cast<double>(context_.size()) / kSampleRate;
  // The words said in the context: given from `first` on, heard again from
  // `again` on.
  std::size_t first = words_.size(), again = words_.size();
  for (std::size_t i = words_.size(); i-- > 0;) {
    if (words_[i].time < std::max(contextStart_ + kWordLeadSeconds, freshStart - kGivenSeconds)) break;
    // Only the latest stored segment gives words up.
    if (words_[i].time >= freshStart - kHeardAgainSeconds && i >= latestFrom_) again = i;
    first = i;
  }
  // The clip starts with the first given word's sound (without one, with
  // the moments heard again).
  const double clipStart = std::max(contextStart_, first < words_.size() ? words_[first].time - kWordLeadSeconds
                                                                         : freshStart - kHeardAgainSeconds);
  const auto skipped = std::min(context_.size(), static_cast<std::size_t>(std::lround((clipStart - contextStart_) * kSampleRate)));
  std::vector<float> clip(context_.begin() + static_cast<std::ptrdiff_t>(skipped), context_.end());
  clip.insert(clip.end(), fresh.begin(), fresh.end());
  const std::span<const TimedWord> all(words_);
  const auto given = all.subspan(first, again - first);

  std::vector<WhisperPipeline::TimedText> timed;
  try {
    timed = engine(clip, joined(all.first(first)), joined(given));
  } catch (...) {
    keep(fresh);  // its audio still comes before the next chunk's
    throw;
  }
  if (!given.empty() && !timed.empty() && timed.front().start < kGivenSegmentStart)
    timed.front().start = std::clamp(given.back().time + kWordLeadSeconds - clipStart, timed.front().start,
                                     timed.front().end);
  const std::vector<TimedWord> words = timedWords(timed, clipStart);

  Heard heard;
  heard.before = joined(all);
  heard.beforeKept = heard.before.size();
  heard.text = joined(words);
  heard.discarded = filterHallucinations && !heard.text.empty() && HallucinationFilter::isHallucination(heard.text);
  if (!heard.text.empty() && !heard.discarded) {
    // The words heard again leave the text so far; heard, they are the new
    // text's first ones.
    heard.beforeKept = joined(all.first(again)).size();
    words_.resize(again);
    latestFrom_ = again;
    words_.insert(words_.end(), words.begin(), words.end());
  }
  keep(fresh);
  return heard;
}

}  // namespace mirel::transcription
