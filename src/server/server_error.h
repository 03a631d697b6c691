/*
 * Builds each kind of failure through a named factory, two of which put a fixed prefix before the
 * caller's detail: bindFailed("Address in use") reads "Failed to bind server: Address in use".
 */
#pragma once
#include <stdexcept>
#include <string>

namespace mirel::server {

// Failures of starting the embedded server; what() is the user-facing text.
class ServerError : public std::runtime_error {
 public:
  enum class Kind { bindFailed, shutdownFailed, alreadyRunning };

  static ServerError bindFailed(const std::string& message) {
    return ServerError(Kind::bindFailed, "Failed to bind server: " + message);
  }
  static ServerError shutdownFailed(const std::string& message) {
    return ServerError(Kind::shutdownFailed, "Failed to shutdown server: " + message);
  }
  static ServerError alreadyRunning() { return ServerError(Kind::alreadyRunning, "Server is already running"); }

  Kind kind() const { return kind_; }

 private:
  // Private, so only the factories above can pair a kind with its text.
  ServerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

}  // namespace mirel::server
