#pragma once
#include <stdexcept>
#include <string>

namespace mirel::llm {

// The pool's failures; what() is the user-facing description.
class ModelPoolError : public std::runtime_error {
 public:
  enum class Kind { unknownModel, loadFailed, inferenceError };

  static ModelPoolError unknownModel(const std::string& identifier);
  static ModelPoolError loadFailed(const std::string& identifier, const std::string& reason);
  static ModelPoolError inferenceError(const std::string& message);

  Kind kind() const { return kind_; }

 private:
  ModelPoolError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// Thrown when a stop request ends a wait for a slot or a generation.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled") {}
};

}  // namespace mirel::llm
