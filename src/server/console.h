#pragma once
// Bracketed diagnostic lines on standard output. Writers on any thread only
// append to a buffer (no system call, no lock shared with other threads);
// a writer thread puts what has gathered on standard output shortly after,
// whole lines in the order they were written, so the lines of one connection
// keep their order whichever threads wrote them. A writer that gets far ahead
// of standard output waits for it.
#include <string_view>

namespace mirel::server {

void consoleLine(std::string_view text);

// Writes every line given so far, flushes standard output and lets the
// writer thread end until more lines come (a stopped server leaves no thread
// behind). What is left at exit is written then.
void flushConsole();

}  // namespace mirel::server
