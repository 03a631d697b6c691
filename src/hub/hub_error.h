#pragma once
// Why a model-hub request failed. what() is a sentence for logs and alerts.
#include <stdexcept>
#include <string>

namespace mirel::hub {

class HubError : public std::runtime_error {
 public:
  enum class Kind {
    authorizationRequired,  // 401 or 403: the repository is gated or private
    notConnected,           // the host could not be resolved or connected to
    timedOut,               // connected, but the server stopped sending
    notFound,               // 404, or nothing in the local cache when offline
    cancelled,              // the caller's stop token was signalled
    httpStatus,             // any other error status
    transferFailed,         // the connection broke off or the body came short
    invalidResponse,        // a listing we cannot use (bad JSON, unsafe paths)
    io,                     // writing to the disk failed
    integrity,              // the content's SHA-256 is not the expected one
    tooLarge,               // the body ran past the byte limit of the request
  };

  HubError(Kind kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}

  Kind kind() const { return kind_; }
  // The HTTP status when the server answered with one, else 0.
  long status() const { return status_; }

 private:
  Kind kind_;
  long status_;
};

}  // namespace mirel::hub
