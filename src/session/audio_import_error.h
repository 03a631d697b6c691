#pragma once
#include <stdexcept>
#include <string>

namespace mirel::session {

// Why an audio file could not become a session; what() is the user-facing
// description. payload() is the file name (loadFailed, emptyAudio) or the
// writer's description (conversionFailed).
class AudioImportError : public std::runtime_error {
 public:
  enum class Kind { loadFailed, emptyAudio, conversionFailed, storageFailed };

  static AudioImportError loadFailed(std::string fileName);
  static AudioImportError emptyAudio(std::string fileName);
  static AudioImportError conversionFailed(std::string description);
  static AudioImportError storageFailed();

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

 private:
  AudioImportError(Kind kind, std::string payload, const std::string& description)
      : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace mirel::session
