#pragma once
// ISO 8601 / RFC 3339 timestamps as stored in session and settings files.
// Writing is always UTC with whole seconds ("2026-12-17T14:05:09Z"); reading
// accepts what other tools write: fractional seconds and numeric offsets.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::base {

// "YYYY-MM-DDTHH:MM:SSZ" in UTC. A fraction of a second is dropped (rounded
// towards the earlier second), so the text never names a later time.
std::string formatISO8601(std::chrono::system_clock::time_point time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|+HHMM|+HH)" (also '-' offsets).
// The fraction may have any number of digits; digits beyond the clock's
// resolution are dropped. Returns nullopt for anything else: a missing zone,
// a space instead of 'T', out-of-range fields (month 13, 31 April, hour 24,
// second 60), trailing text or an empty string.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

}  // namespace mirel::base
