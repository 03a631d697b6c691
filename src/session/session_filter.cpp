/*
 * Judges one session against a query, a tag set and a speaker set. The constructor lower-cases the
 * query once; matches() then runs the exact set tests first and the text search last, going from
 * name to transcript to tags and stopping at the first hit. Nothing is carried from one call to
 * the next.
 */
#include "session/session_filter.h"

#include <algorithm>
#include <utility>

#include "text/unicode_text.h"

namespace mirel::session {

namespace {

bool sharesTag(const Session& session, const std::set<std::string>& tags) {
  if (tags.empty()) return true;
  return std::any_of(session.tags.begin(), session.tags.end(),
                     [&](const std::string& tag) { return tags.contains(tag); });
}

// The query must arrive already lower-cased: just the haystack is converted here, so a query with
// capitals would miss.
bool lowercasedContains(std::string_view haystack, std::string_view loweredQuery) {
  return text::lowercased(haystack).find(loweredQuery) != std::string::npos;
}

}  // namespace

bool hasAllSpeakers(const Session& session, const std::set<std::string>& speakers) {
  if (speakers.empty()) return true;
  // Views into the session's own strings, so no name is copied; the session outlives this set.
  std::set<std::string_view> names;
  for (const auto& [id, name] : session.speakerNames) names.insert(name);
  return std::all_of(speakers.begin(), speakers.end(),
                     [&](const std::string& wanted) { return names.contains(wanted); });
}

SessionFilter::SessionFilter(std::string_view query, std::set<std::string> tags, std::set<std::string> speakers)
    : loweredQuery_(text::lowercased(query)), tags_(std::move(tags)), speakers_(std::move(speakers)) {}

bool SessionFilter::matches(const Session& session, std::string& scratch) const {
  if (!sharesTag(session, tags_) || !hasAllSpeakers(session, speakers_)) return false;
  if (loweredQuery_.empty()) return true;
  // Cheapest first: the transcript is built only when the name fails.
  if (lowercasedContains(session.name, loweredQuery_)) return true;
  // The transcript is appended, so what an earlier call left must go first.
  scratch.clear();
  // Speaker labels and texts are lower-cased piece by piece: the brackets,
  // spaces and line breaks between them end any case-mapping context.
  appendTranscriptText(scratch, session.segments, session.speakerNames, text::appendLowercased);
  if (scratch.find(loweredQuery_) != std::string::npos) return true;
  return std::any_of(session.tags.begin(), session.tags.end(),
                     [&](const std::string& tag) { return lowercasedContains(tag, loweredQuery_); });
}

bool SessionFilter::matches(const Session& session) const {
  std::string scratch;
  return matches(session, scratch);
}

}  // namespace mirel::session
