/*
 * Turns the asynchronous writes into blocking ones: each AndWait method passes the matching write
 * a completion that fulfils a promise, then waits on its future. The completion runs on the
 * connection's event loop, so calling these from that loop would block the very thread that has to
 * wake the caller.
 */
#include "server/response_channel.h"

#include <future>
#include <memory>

namespace mirel::server {
namespace {

template <class Issue>
ResponseChannel::WriteError waitFor(Issue&& issue) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<ResponseChannel::WriteError>>();
  auto future = promise->get_future();
  issue([promise](const ResponseChannel::WriteError& error) { promise->set_value(error); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The event loop went away with the write still queued.
    return std::string("Connection closed");
  }
}

}  // namespace

ResponseChannel::WriteError ResponseChannel::writeResponseAndWait(HttpResponse response) {
  return waitFor([&](Completion done) { writeResponse(std::move(response), std::move(done)); });
}

ResponseChannel::WriteError ResponseChannel::writeStreamHeadAndWait(HttpResponse head) {
  return waitFor([&](Completion done) { writeStreamHead(std::move(head), std::move(done)); });
}

ResponseChannel::WriteError ResponseChannel::writeStreamBodyAndWait(std::string bytes) {
  return waitFor([&](Completion done) { writeStreamBody(std::move(bytes), std::move(done)); });
}

ResponseChannel::WriteError ResponseChannel::writeStreamEndAndWait() {
  return waitFor([&](Completion done) { writeStreamEnd(std::move(done)); });
}

}  // namespace mirel::server
