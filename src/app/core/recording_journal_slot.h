#pragma once
// The journal of the running recording as the audio writer's queue holds it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app_delegate.h"
#include "session/recording_journal.h"

namespace mirel::app {

struct AppDelegate::RecordingJournalSlot {
  std::unique_ptr<session::RecordingJournal> journal;
  base::Logger logger{"AppDelegate"};
  // Runs on the writer's queue when the journal cannot be created or written.
  std::function<void(const std::string& error)> failed;
  // Set by a failed write: the recording goes on in memory, and the file
  // stays, both for the next start and for its removal once the audio file
  // is written.
  std::atomic<bool> stopped{false};
  // Samples the journal file holds, for the main thread.
  std::atomic<std::uint64_t> onDisk{0};

  void append(const std::vector<float>& samples) {
    if (!journal || stopped) return;
    try {
      journal->append(samples);
      onDisk = journal->samplesWritten();
    } catch (const std::exception& e) {
      logger.error("Recording journal stopped: %s", e.what());
      stopped = true;
      if (failed) failed(e.what());
    }
  }
};

}  // namespace mirel::app
