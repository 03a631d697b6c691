/*
 * Delivers text by putting it on the clipboard and, in paste mode, sending a paste keystroke to
 * the focused window shortly after. The keystroke goes through the desktop portal's keyboard when
 * the constructor made one, else through the functions in keys_. When the keystroke fails, a
 * notification tells the user that the text is still on the clipboard.
 */
#include "app/shell/qt_output_manager.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include "base/main_queue.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "platform/desktop/session_type.h"
#include "platform/input/paste_keystroke.h"

namespace mirel::app {

QtOutputManager::QtOutputManager(base::SettingsStore& settings, std::shared_ptr<NotificationService> notices,
                                 Keystrokes keystrokes, QObject* parent)
    : QObject(parent), settings_(settings), notices_(std::move(notices)), keys_(std::move(keystrokes)) {
  // XTest reaches only XWayland windows: under Wayland the portal types.
  if (platform::desktop::waylandSession() && !keys_.postPaste) {
    // The lambdas hold the store by pointer, so the settings must outlive the keyboard. The token
    // is written on the main queue, whatever thread hands it over.
    auto* store = &settings_;
    portalKeyboard_ = std::make_unique<platform::desktop::PortalKeyboard>(
        [store] { return store->string(common::keys::remoteDesktopRestoreToken).value_or(""); },
        [store](const std::string& token) {
          base::MainQueue::shared().post([store, token] { store->setString(common::keys::remoteDesktopRestoreToken, token); });
        });
  }
  // Defaults fill only what the caller left out. They come after the portal choice above, which
  // takes an empty postPaste to mean that no keystroke function was supplied.
  if (!keys_.isTrusted) keys_.isTrusted = [] { return platform::input::xtestAvailable(); };
  if (!keys_.postPaste) keys_.postPaste = [this] { return platform::input::postPasteKeystroke(chord_); };
  if (!keys_.pasteChord) {
    keys_.pasteChord = [] { return platform::input::pasteChordFor(platform::input::focusedWindowClass()); };
  }
}

void QtOutputManager::outputText(const std::string& text) {
  copyToPasteboard(text);
  if (!isPasteMode()) return;
  // The portal route skips isTrusted, whose default asks about XTest.
  if (portalKeyboard_) {
    schedulePaste();
    return;
  }
  if (!keys_.isTrusted()) {
    log_.error("Accessibility permission not granted, text copied to clipboard only");
    return;
  }
  schedulePaste();
}

void QtOutputManager::copyToPasteboard(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) {
    log_.error("Failed to copy text to clipboard");
    return;
  }
  text_ = QString::fromStdString(text);
  clipboard->setText(text_, QClipboard::Clipboard);
  // setText() reports no failure, so the text is read back and compared.
  if (clipboard->text(QClipboard::Clipboard) != QString::fromStdString(text)) {
    log_.error("Failed to copy text to clipboard");
  }
}

bool QtOutputManager::isPasteMode() const {
  // Anything but "clipboard" pastes, an unset mode included.
  return settings_.string(common::keys::dictateOutputMode).value_or("paste") != "clipboard";
}

void QtOutputManager::schedulePaste() {
  QPointer<QtOutputManager> guard(this);
  QTimer::singleShot(50, this, [guard] {
    if (guard) guard->simulatePaste();
  });
}

void QtOutputManager::simulatePaste() {
  if (portalKeyboard_) {
    constexpr std::uint32_t kControlL = 0xffe3;
    constexpr std::uint32_t kV = 0x76;
    // The callback holds the notifier itself, not this object, so it can still report after the
    // manager is gone.
    auto notices = notices_;
    portalKeyboard_->sendChord({kControlL, kV}, [notices](bool ok, const std::string& why) {
      if (ok) return;
      base::Logger("OutputManager").info("No paste through the RemoteDesktop portal (%s); the text is on the clipboard", why);
      base::MainQueue::shared().post([notices] {
        if (notices)
          notices->showNotification("Copied — press Ctrl+V to paste",
                                    "The desktop does not let Mirel type into other windows.");
      });
    });
    return;
  }
  // Chosen now, not when the text was copied, so it suits the window that has focus at the paste.
  // The default postPaste reads chord_, which must therefore be set first.
  chord_ = keys_.pasteChord();
  // Some chords insert the primary selection instead of the clipboard, so the text has to be there
  // too before the keys are sent.
  if (platform::input::pastesPrimary(chord_)) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text_, QClipboard::Selection);
  }
  if (keys_.postPaste()) return;
  log_.error("Failed to create CGEvent for paste operation");
  auto notices = notices_;
  base::MainQueue::shared().post([notices] {
    if (notices) notices->showNotification("Paste Failed", "Could not simulate paste command. Text is in clipboard.");
  });
}

}  // namespace mirel::app
