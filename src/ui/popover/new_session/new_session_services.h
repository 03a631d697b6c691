#pragma once
// What the new-session sheet needs besides the popover's own services: the
// language model for the combined request, re-transcription, the drop
// folder, and the pieces tests replace (file chooser, duration reader, the
// copy of a dropped file). Null or empty members take the real ones.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/uuid.h"

namespace mirel::base {
class TaskPool;
}
namespace mirel::transcription {
class MetadataGenerator;
class TranscriptionService;
}  // namespace mirel::transcription

namespace mirel::ui::popover {

// Starts re-transcription of an imported session; main thread.
class SessionRetranscriber {
 public:
  virtual ~SessionRetranscriber() = default;
  // A job runs, whatever its session.
  virtual bool isTranscribing() const = 0;
  virtual void retranscribe(const base::Uuid& sessionId, const std::string& modelId) = 0;
};

class TranscriptionServiceRetranscriber final : public SessionRetranscriber {
 public:
  explicit TranscriptionServiceRetranscriber(transcription::TranscriptionService& service) : service_(service) {}
  bool isTranscribing() const override;
  void retranscribe(const base::Uuid& sessionId, const std::string& modelId) override;

 private:
  transcription::TranscriptionService& service_;
};

// The open panel. Without one the sheet's own QML dialog is used.
class AudioFileChooser {
 public:
  virtual ~AudioFileChooser() = default;
  // Calls `done` on the main thread with the chosen file, or nullopt when cancelled.
  virtual void chooseAudioFile(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

struct NewSessionServices {
  // Null: no language-model service, so the AI-unavailable alert.
  transcription::MetadataGenerator* metadata = nullptr;
  // Null: no job is ever started or running.
  SessionRetranscriber* retranscriber = nullptr;
  base::TaskPool* taskPool = nullptr;  // null: TaskPool::shared()
  AudioFileChooser* chooser = nullptr;
  // The drop folder; nullopt: <cacheHome>/Mirel/AudioDrops.
  std::optional<std::filesystem::path> dropFolder;
  // Runs on the pool; empty: AudioUtils::audioFileDuration.
  std::function<std::optional<double>(const std::filesystem::path&)> readDuration;
  // Runs on the pool: copies a dropped file into the folder (the folder and
  // the lower-case extension given); empty: AudioDropFolder::copyIn.
  std::function<std::filesystem::path(const std::filesystem::path& source, const std::string& extension)> copyDrop;
};

}  // namespace mirel::ui::popover
