#pragma once
// One recording run as its finalisation sees it: the post-processor gets the
// session only after the run's chunk tasks and its audio write have ended.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_delegate.h"
#include "transcription/live_context.h"

namespace mirel::app {

struct AppDelegate::RecordingRun {
  base::Uuid recordingID;
  base::Uuid sessionId;
  std::size_t chunkTasks = 0;
  // The last chunk's stored text, for the words the next chunk's overlap repeats.
  std::string lastChunkText;
  // The segment stored for it, whose end the next chunk's join may replace.
  std::optional<base::Uuid> lastSegmentId;
  // The last chunk's text as the engine heard it, the next chunk's prompt;
  // touched only by the engine queue's tasks, which run in order.
  std::shared_ptr<std::string> heardText = std::make_shared<std::string>();
  // How Whisper hears the run's chunks; touched only by the engine queue's
  // tasks, then by the tail's.
  std::shared_ptr<transcription::LiveContext> liveContext = std::make_shared<transcription::LiveContext>();
  // The latest segment a chunk stored: the words a chunk cut in speech
  // hears again leave its end.
  std::optional<base::Uuid> latestSegment;
  bool audioWritePending = false;
  // Stopped, with a job waiting to be handed over.
  bool finalized = false;
  bool abandoned = false;
  bool handedOver = false;
  std::optional<speakers::SessionPostProcessor::Job> job;
};

}  // namespace mirel::app
