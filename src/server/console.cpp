#include "server/console.h"

#include <cstdio>
#include <string>

namespace mirel::server {

void consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One write per line so lines of concurrent requests never interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mirel::server
