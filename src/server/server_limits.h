#pragma once
// What one server run lets its clients hold. The defaults are the product's;
// tests lower them through ServerManager::setLimits.
#include <cstddef>

namespace mirel::server {

struct ServerLimits {
  // Open connections. At the cap a new one takes the place of the connection
  // that has waited longest for a request (or its body); when every one is
  // busy with a completion, the new one is answered 503 and closed.
  std::size_t maxConnections = 256;
  // Request bodies held in memory across all connections; a body that would
  // pass this is answered 503 before it is read.
  std::size_t maxBufferedBytes = 64 * 1024 * 1024;
  // Descriptors left to the rest of the application: while fewer are free
  // the server takes no new connection.
  int descriptorReserve = 64;
  // Completions admitted at once (running or waiting for a model); past this
  // a completion is answered 503 with Retry-After.
  std::size_t maxCompletions = 32;
};

}  // namespace mirel::server
