/*
 * Answers for a sound server that does not gate the microphone: status is always authorized,
 * requests are granted before they return, and one stateless instance serves every caller.
 */
#include "audio/microphone_authorization.h"

namespace mirel::audio {

namespace {

class ServerAuthorization final : public MicrophoneAuthorization {
 public:
  MicrophoneAuthorizationStatus status() const override { return MicrophoneAuthorizationStatus::authorized; }
  void requestAccess(std::function<void(bool)> completion) override {
    if (completion) completion(true);
  }
};

}  // namespace

std::shared_ptr<MicrophoneAuthorization> MicrophoneAuthorization::pulse() {
  static const auto instance = std::make_shared<ServerAuthorization>();
  return instance;
}

}  // namespace mirel::audio
