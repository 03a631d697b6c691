#pragma once
#include <string_view>

namespace mirel::server {

// One bracketed diagnostic line on standard output, flushed at once.
void consoleLine(std::string_view text);

}  // namespace mirel::server
