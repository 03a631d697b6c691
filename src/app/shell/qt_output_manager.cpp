#include "app/shell/qt_output_manager.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include "base/main_queue.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "platform/input/paste_keystroke.h"

namespace mirel::app {

QtOutputManager::QtOutputManager(base::SettingsStore& settings, std::shared_ptr<NotificationService> notices,
                                 Keystrokes keystrokes, QObject* parent)
    : QObject(parent), settings_(settings), notices_(std::move(notices)), keys_(std::move(keystrokes)) {
  if (!keys_.isTrusted) keys_.isTrusted = [] { return platform::input::xtestAvailable(); };
  if (!keys_.postPaste) keys_.postPaste = [this] { return platform::input::postPasteKeystroke(chord_); };
  if (!keys_.pasteChord) {
    keys_.pasteChord = [] { return platform::input::pasteChordFor(platform::input::focusedWindowClass()); };
  }
}

void QtOutputManager::outputText(const std::string& text) {
  copyToPasteboard(text);
  if (!isPasteMode()) return;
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
  if (clipboard->text(QClipboard::Clipboard) != QString::fromStdString(text)) {
    log_.error("Failed to copy text to clipboard");
  }
}

bool QtOutputManager::isPasteMode() const {
  return settings_.string(common::keys::dictateOutputMode).value_or("paste") != "clipboard";
}

void QtOutputManager::schedulePaste() {
  QPointer<QtOutputManager> guard(this);
  QTimer::singleShot(50, this, [guard] {
    if (guard) guard->simulatePaste();
  });
}

void QtOutputManager::simulatePaste() {
  chord_ = keys_.pasteChord();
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
