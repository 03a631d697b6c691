#pragma once
// Delivers dictated text: always onto the clipboard (X CLIPBOARD, the
// application stays its owner), then, unless dictateOutputMode is exactly
// "clipboard", a synthesised paste 0.05 s later into whichever window has
// the focus: Control+V, or the focused terminal emulator's own chord
// (Control+Shift+V; Shift+Insert in xterm, with the text also put on
// PRIMARY, which that chord reads). "Trusted" means the X server offers
// XTest. The user's earlier clipboard is replaced; two outputs within
// 0.05 s both paste the second text. Under Wayland (when no keystrokes are
// given) Control+V goes through the RemoteDesktop portal's keyboard, whose
// restore token is kept in the settings; without it the text stays on the
// clipboard and one notice says "Copied — press Ctrl+V to paste".
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "app/core/notification_service.h"
#include "base/logging.h"
#include "platform/desktop/portal_keyboard.h"
#include "platform/input/paste_keystroke.h"

namespace mirel::base {
class SettingsStore;
}

namespace mirel::app {

class QtOutputManager : public QObject {
  Q_OBJECT
 public:
  struct Keystrokes {
    std::function<bool()> isTrusted;    // default: XTest present
    std::function<bool()> postPaste;    // default: XTest, the chord pasteChord chose
    // default: from the focused window's WM_CLASS
    std::function<platform::input::PasteChord()> pasteChord;
  };

  QtOutputManager(base::SettingsStore& settings, std::shared_ptr<NotificationService> notices,
                  Keystrokes keystrokes = {}, QObject* parent = nullptr);

  void outputText(const std::string& text);
  void copyToPasteboard(const std::string& text);
  bool isPasteMode() const;
  void schedulePaste();
  void simulatePaste();

 private:
  base::SettingsStore& settings_;
  std::shared_ptr<NotificationService> notices_;
  Keystrokes keys_;
  platform::input::PasteChord chord_ = platform::input::PasteChord::controlV;
  QString text_;  // the last output, for PRIMARY
  std::unique_ptr<platform::desktop::PortalKeyboard> portalKeyboard_;  // under Wayland
  base::Logger log_{"OutputManager"};
};

}  // namespace mirel::app
