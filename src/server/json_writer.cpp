#include "server/json_writer.h"

namespace mirel::server {

std::string writeJSON(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A "/" can only occur inside a string in compact output, so escaping every
  // one keeps the document valid.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace mirel::server
