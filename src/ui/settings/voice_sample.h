#pragma once
// A recorded or trimmed voice sample turned into what a profile stores.
#include <functional>
#include <string>
#include <vector>

namespace mirel::speakers {
class SpeakerDiarizationService;
}

namespace mirel::ui::settings {

struct VoiceSample {
  std::vector<float> embedding;
  std::string wav;
};

// Blocking, for a pool thread: prepares the models when they are not ready,
// then extracts the embedding and writes the WAV bytes. `status` hears each
// phase; `saving`, when given, is announced before the WAV is written.
VoiceSample analyseVoiceSample(speakers::SpeakerDiarizationService& service, const std::vector<float>& samples,
                               const std::function<void(const char*)>& status, const char* analysing,
                               const char* saving = nullptr);

}  // namespace mirel::ui::settings
