#pragma once
// A plain HTTP/1.1 client for servers on the loopback interface, for tests
// that talk to a running application without a client library.
#include <string>

namespace mirel::test {

// A loopback port nobody listens on right now.
int freeLoopbackPort();

struct LoopbackAnswer {
  int status = 0;  // 0: no connection or no HTTP answer
  std::string body;
};

// One request over a fresh connection ("Connection: close"), read until the
// server closes it. A non-empty body goes as application/json.
LoopbackAnswer loopbackRequest(int port, const std::string& method, const std::string& path,
                               const std::string& body = {});

}  // namespace mirel::test
