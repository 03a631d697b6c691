#pragma once
// Whether the application may record the microphone. A sound server grants
// every client its sources, so the PulseAudio answer is always "authorized";
// the other states come from fakes (and from sandboxes, should one gate it).
#include <functional>
#include <memory>

namespace mirel::audio {

enum class MicrophoneAuthorizationStatus { notDetermined, restricted, denied, authorized, unknown };

class MicrophoneAuthorization {
 public:
  virtual ~MicrophoneAuthorization() = default;
  virtual MicrophoneAuthorizationStatus status() const = 0;
  // Asks for access; `completion` gets the answer, on any thread.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;

  // The sound server's answer: authorized.
  static std::shared_ptr<MicrophoneAuthorization> pulse();
};

}  // namespace mirel::audio
