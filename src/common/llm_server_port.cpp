/*
 * Reads the server port from the environment and falls back to the default whenever the text is
 * not entirely a valid port number.
 */
#include "common/llm_server_port.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace mirel::common {

int llmServerPort() {
  const char* raw = std::getenv("MIREL_LLM_PORT");
  if (!raw || !*raw) return kDefaultLLMServerPort;
  std::string_view text(raw);
  // std::from_chars accepts a minus but no plus, so the plus is removed first: "+8080" gives 8080.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return kDefaultLLMServerPort;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Parsing stops at the first non-digit, so "80a" is caught by the end check; a number too large
  // for 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultLLMServerPort;
  if (value < 1 || value > 65535) return kDefaultLLMServerPort;
  return static_cast<int>(value);
}

}  // namespace mirel::common
