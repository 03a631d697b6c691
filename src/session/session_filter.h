#pragma once
// The browser's one search rule, shared by the store's search and the month
// calendar's counts: the lower-cased query occurs in the lower-cased name,
// full transcript (speaker labels included) or one tag; at least one of the
// tags is the session's (exact); every speaker name is among its speaker
// names (exact). An empty query, tag set or speaker set passes its test; the
// query is never trimmed.
#include <set>
#include <string>
#include <string_view>

#include "session/session.h"

namespace mirel::session {

class SessionFilter {
 public:
  SessionFilter(std::string_view query, std::set<std::string> tags, std::set<std::string> speakers);

  // True when nothing is asked: every session passes.
  bool passesAll() const { return loweredQuery_.empty() && tags_.empty() && speakers_.empty(); }
  // `scratch` is a buffer the caller reuses across calls (the lower-cased
  // transcript is built in it, only when the name does not match).
  bool matches(const Session& session, std::string& scratch) const;
  bool matches(const Session& session) const;

 private:
  std::string loweredQuery_;
  std::set<std::string> tags_;
  std::set<std::string> speakers_;
};

// Every requested name is one of the session's speaker names.
bool hasAllSpeakers(const Session& session, const std::set<std::string>& speakers);

}  // namespace mirel::session
