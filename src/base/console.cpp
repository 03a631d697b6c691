/*
 * Joins text and newline in one buffer, so a single fwrite, then a flush, prints them.
 */
#include "base/console.h"

#include <cstdio>
#include <string>

namespace mirel::base {

void consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mirel::base
