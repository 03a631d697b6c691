#pragma once
// How long the server waits on a client, and how it backs off when the
// process runs out of descriptors. The defaults are the product's; tests
// shorten them through ServerManager::setTimings.
#include <chrono>

namespace mirel::server {

struct ServerTimings {
  // From the moment a request's first byte may come (the connection opened,
  // or the previous request's first byte arrived) to its complete head.
  std::chrono::milliseconds headTimeout{30'000};
  // A request body, whole, from the end of its head; and the longest pause
  // between two of its reads.
  std::chrono::milliseconds bodyTimeout{30'000};
  std::chrono::milliseconds bodyGapTimeout{10'000};
  // Between the end of one response and the first byte of the next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // A response (or one piece of a stream) must be taken by the client within
  // this, with no pause longer than replyGapTimeout between two of its writes.
  std::chrono::milliseconds replyTimeout{30'000};
  std::chrono::milliseconds replyGapTimeout{10'000};
  // A failed accept waits this long, doubling up to acceptBackoffMax; a
  // successful one starts again from the first value.
  std::chrono::milliseconds acceptBackoffFirst{100};
  std::chrono::milliseconds acceptBackoffMax{1'000};
  // At most one accept failure line per interval; the rest are counted.
  std::chrono::milliseconds acceptLogInterval{1'000};
};

}  // namespace mirel::server
