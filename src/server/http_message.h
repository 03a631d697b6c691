#pragma once
// Transport-neutral request and reply, so routing is testable without sockets.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirel::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // full URI, query included
  unsigned version = 11;  // 10 or 11
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::string body;
};

struct HttpResponse {
  unsigned version = 11;
  int status = 200;
  HeaderList headers;  // written in this order
  std::string body;
  bool closeConnection = false;  // close after this reply, whatever the request asked
};

}  // namespace mirel::server
