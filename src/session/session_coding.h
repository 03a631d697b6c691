#pragma once
// The JSON form of a session, as stored (compressed) in its session file:
// compact, keys ascending in every object, every "/" written as "\/", dates
// as whole-second UTC "Z" strings, upper-case UUIDs, absent optionals left
// out, empty tags, speaker names and sentiments and the processing state
// always written.
//
// Reading is strict where a wrong value would lose data (required keys, types,
// processing state, speaker-name keys, the audio source's one case) and
// lenient where it is harmless (unknown keys, member order, optional keys
// missing or null, lower-case UUIDs, dates with a fraction or an offset).
#include <stdexcept>
#include <string>
#include <string_view>

#include "session/session.h"

namespace mirel::session {

// Raised by encodeSession and decodeSession; what() is the user-facing
// description that the store writes into its log lines.
class SessionCodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SessionCodingError when a time or a confidence is not finite.
std::string encodeSession(const Session& session);

// Throws SessionCodingError; never yields a partial session.
Session decodeSession(std::string_view json);

}  // namespace mirel::session
