#include "transcription/live_context.h"

#include <algorithm>

#include "transcription/hallucination_filter.h"
#include "transcription/overlap_text.h"
#include "transcription/timed_words.h"

namespace mirel::transcription {

namespace {

constexpr double kSampleRate = 16000.0;
// Words kept for the prompt; the engine keeps its latest tokens.
constexpr std::size_t kBeforeWords = 200;

std::string joined(const std::vector<TimedWord>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

// The words wholly inside the first `bytes` of their joined text.
std::size_t wordsWithin(const std::vector<TimedWord>& words, std::size_t bytes) {
  std::size_t at = 0, n = 0;
  for (; n < words.size(); ++n) {
    const std::size_t end = at + words[n].text.size();
    if (end > bytes) break;
    at = end + 1;
  }
  return n;
}

}  // namespace

LiveContext::Heard LiveContext::hear(const Engine& engine, std::span<const float> samples, std::size_t overlap,
                                     bool filterHallucinations) {
  const std::span<const float> fresh = samples.subspan(std::min(overlap, samples.size()));
  std::vector<float> clip;
  clip.reserve(context_.size() + fresh.size());
  clip.insert(clip.end(), context_.begin(), context_.end());
  clip.insert(clip.end(), fresh.begin(), fresh.end());
  const double freshAt = static_cast<double>(context_.size()) / kSampleRate;
  // Where the chunk before starts in the clip, when it is there to hear again.
  const bool revising = lastFresh_ > 0 && lastFresh_ <= context_.size();
  const double lastAt = revising ? static_cast<double>(context_.size() - lastFresh_) / kSampleRate : 0.0;
  if (!revising) {
    before_.insert(before_.end(), last_.begin(), last_.end());
    last_.clear();
  }
  // The prompt ends where the clip starts: words it also heard would be
  // taken as said already, and left out.
  std::vector<TimedWord> prompt;
  for (const auto& w : before_)
    if (w.time < contextStart_) prompt.push_back(w);

  const auto timed = engine(clip, joined(prompt));
  const std::vector<TimedWord> words = timedWords(timed, contextStart_);

  Heard heard;
  heard.before = joined(before_);
  heard.beforeKept = heard.before.size();
  std::vector<TimedWord> mine, again;
  // With the chunk before to hear again, the words from just before it on
  // are its own (joined to the text before it); without, the words from
  // just before this chunk's samples are joined to the text so far.
  const double freshTime = contextStart_ + freshAt;
  const double from = contextStart_ + (revising ? lastAt : freshAt) - kMarginSeconds;
  for (const auto& w : words) {
    if (w.time >= freshTime) {
      mine.push_back(w);
    } else if (w.time >= from) {
      (revising ? again : mine).push_back(w);
    }
  }
  std::vector<TimedWord>& joinedWords = revising ? again : mine;
  const std::string joinText = joined(joinedWords);
  // Only a clip that starts before the joined words can repeat the text before.
  if (!before_.empty() && (revising ? lastAt : freshAt) > 0 && !joinText.empty()) {
    OverlapJoin join = joinOverlap(heard.before, joinText);
    // The words the text before already holds go.
    const std::size_t dropped = joinText.size() - join.next.size();
    std::size_t keep = 0;
    for (std::size_t at = 0; keep < joinedWords.size() && at < dropped; ++keep) at += joinedWords[keep].text.size() + 1;
    joinedWords.erase(joinedWords.begin(), joinedWords.begin() + static_cast<std::ptrdiff_t>(keep));
    heard.beforeKept = join.previousKept;
    before_.resize(wordsWithin(before_, join.previousKept));
  }
  if (revising) {
    heard.revisedFrom = joined(last_);
    // Heard nothing there this time: what was heard before stays.
    if (!again.empty()) {
      heard.revised = joined(again);
      last_ = std::move(again);
    }
  }
  heard.text = joined(mine);
  heard.discarded = filterHallucinations && !heard.text.empty() && HallucinationFilter::isHallucination(heard.text);

  // What the next chunk hears before its own samples.
  context_.insert(context_.end(), fresh.begin(), fresh.end());
  if (context_.size() > kContextSamples) {
    const std::size_t dropped = context_.size() - kContextSamples;
    context_.erase(context_.begin(), context_.begin() + static_cast<std::ptrdiff_t>(dropped));
    contextStart_ += static_cast<double>(dropped) / kSampleRate;
  }
  // The text as it now stands.
  before_.insert(before_.end(), last_.begin(), last_.end());
  if (before_.size() > kBeforeWords) before_.erase(before_.begin(), before_.end() - kBeforeWords);
  if (heard.text.empty() || heard.discarded) {
    last_.clear();
    lastFresh_ = 0;
  } else {
    last_ = std::move(mine);
    lastFresh_ = fresh.size();
  }
  return heard;
}

void LiveContext::remember(std::span<const float> samples, std::size_t overlap, const std::string& text, bool stored) {
  const std::span<const float> fresh = samples.subspan(std::min(overlap, samples.size()));
  const double start = contextStart_ + static_cast<double>(context_.size()) / kSampleRate;
  const double seconds = static_cast<double>(fresh.size()) / kSampleRate;
  before_.insert(before_.end(), last_.begin(), last_.end());
  last_.clear();
  // Without times of its own, the text is spread over the chunk.
  last_ = timedWords({{0.0, seconds, text}}, start);
  if (!stored) {
    before_.insert(before_.end(), last_.begin(), last_.end());
    last_.clear();
  }
  if (before_.size() > kBeforeWords) before_.erase(before_.begin(), before_.end() - kBeforeWords);
  lastFresh_ = last_.empty() ? 0 : fresh.size();
  context_.insert(context_.end(), fresh.begin(), fresh.end());
  if (context_.size() > kContextSamples) {
    const std::size_t dropped = context_.size() - kContextSamples;
    context_.erase(context_.begin(), context_.begin() + static_cast<std::ptrdiff_t>(dropped));
    contextStart_ += static_cast<double>(dropped) / kSampleRate;
  }
}

}  // namespace mirel::transcription
