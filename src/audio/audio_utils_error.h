#pragma once
#include <stdexcept>
#include <string>

namespace mirel::audio {

// Raised by the M4A writer when it cannot set up its format or a buffer;
// what() is the user-facing description.
class AudioUtilsError : public std::runtime_error {
 public:
  enum class Kind { formatCreationFailed, bufferCreationFailed };

  static AudioUtilsError formatCreationFailed(const std::string& detail);
  static AudioUtilsError bufferCreationFailed();

  Kind kind() const { return kind_; }

 private:
  AudioUtilsError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace mirel::audio
