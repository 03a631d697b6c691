#pragma once
// The one error type of the capture providers: thrown by startCapture and
// handed to onError. what() is the user-facing description.
#include <exception>
#include <string>
#include <string_view>

namespace mirel::audio {

class AudioCaptureProviderError : public std::exception {
 public:
  enum class Kind {
    configurationFailed,     // message
    captureFailed,           // the underlying error's text
    permissionDenied,        // message (not part of the description)
    notAuthorized,
    deviceNotAvailable,
    captureInProgress,
    formatConversionFailed,
  };

  static AudioCaptureProviderError configurationFailed(std::string message);
  static AudioCaptureProviderError captureFailed(std::string underlying);
  static AudioCaptureProviderError permissionDenied(std::string message);
  static AudioCaptureProviderError notAuthorized();
  static AudioCaptureProviderError deviceNotAvailable();
  static AudioCaptureProviderError captureInProgress();
  static AudioCaptureProviderError formatConversionFailed();

  Kind kind() const { return kind_; }
  // The payload: the message, or the underlying error's text; empty for the
  // cases without one.
  const std::string& message() const { return message_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const AudioCaptureProviderError& a, const AudioCaptureProviderError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  AudioCaptureProviderError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::string description_;
};

std::string_view kindName(AudioCaptureProviderError::Kind kind);

}  // namespace mirel::audio
