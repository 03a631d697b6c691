#pragma once
// The services the session detail and the live panel read besides the
// popover's own: the shared player, re-transcription, the screen recorders
// behind the live toggles, the clipboard.
#include <QString>
#include <functional>
#include <memory>

namespace mirel::audio {
class AudioPlayerService;
}
namespace mirel::screen {
class ScreenRecordingManager;
class ScreenshotManager;
}  // namespace mirel::screen

namespace mirel::ui::popover {

class RetranscriptionStatus;

struct SessionPanelServices {
  audio::AudioPlayerService* player = nullptr;       // null: AudioPlayerService::shared()
  RetranscriptionStatus* retranscription = nullptr;  // null: no session is transcribed again
  // Asked each time the popover appears: the recorders are made after it.
  // Empty or null: the toggles show their idle face, disabled.
  std::function<std::shared_ptr<screen::ScreenRecordingManager>()> screenRecordingManager;
  std::function<std::shared_ptr<screen::ScreenshotManager>()> screenshotManager;
  // Empty: the application's clipboard, cleared, then the plain text.
  std::function<void(const QString&)> setClipboard;
};

// Clears the application's clipboard and puts `text` on it as plain text.
void copyPlainText(const SessionPanelServices& services, const QString& text);

}  // namespace mirel::ui::popover
