#pragma once
// The connection as a completion sees it: ordered writes from any thread,
// each reporting its completion, and a stop token that fires when the client
// has gone (peer closed, a write failed) or the server is stopping.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "server/http_message.h"

namespace mirel::server {

class ResponseChannel {
 public:
  // nullopt on success, else the failure's description.
  using WriteError = std::optional<std::string>;
  using Completion = std::function<void(const WriteError&)>;

  virtual ~ResponseChannel() = default;

  // Writes run in the order they were issued. `done` runs on the connection's
  // event loop and must not block.
  virtual void writeResponse(HttpResponse response, Completion done) = 0;  // head, body and end at once
  virtual void writeStreamHead(HttpResponse head, Completion done) = 0;    // body framed by the connection
  virtual void writeStreamBody(std::string bytes, Completion done) = 0;
  virtual void writeStreamEnd(Completion done) = 0;

  virtual std::stop_token stopToken() const = 0;

  // Blocking forms for the completion task.
  WriteError writeResponseAndWait(HttpResponse response);
  WriteError writeStreamHeadAndWait(HttpResponse head);
  WriteError writeStreamBodyAndWait(std::string bytes);
  WriteError writeStreamEndAndWait();
};

}  // namespace mirel::server
