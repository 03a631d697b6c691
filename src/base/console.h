#pragma once
#include <string_view>

namespace mirel::base {

// One bracketed progress line ("[LLM] ...") on standard output, flushed at
// once; one write per line so lines of concurrent requests never interleave.
void consoleLine(std::string_view text);

}  // namespace mirel::base
