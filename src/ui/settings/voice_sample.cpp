/*
 * Runs one sample through model preparation, embedding and WAV encoding in that order, announcing
 * each phase before its work starts.
 */
#include "ui/settings/voice_sample.h"

#include "audio/audio_utils.h"
#include "speakers/speaker_diarization_service.h"

namespace mirel::ui::settings {

VoiceSample analyseVoiceSample(speakers::SpeakerDiarizationService& service, const std::vector<float>& samples,
                               const std::function<void(const char*)>& status, const char* analysing,
                               const char* saving) {
  if (service.state().kind != speakers::SpeakerDiarizationService::State::Kind::ready) {
    status("Preparing models...");
    service.prepareModels();
  }
  status(analysing);
  VoiceSample made;
  made.embedding = service.extractEmbedding(samples);
  // Without a saving text the WAV is still made, and the analysing status stays the last one
  // heard.
  if (saving) status(saving);
  made.wav = audio::AudioUtils::createWAVData(samples);
  return made;
}

}  // namespace mirel::ui::settings
