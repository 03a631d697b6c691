#pragma once
// Delivers dictated text: always onto the clipboard (X CLIPBOARD, the
// application stays its owner), then, unless dictateOutputMode is exactly
// "clipboard", a synthesised Control+V 0.05 s later into whichever window
// has the focus. "Trusted" means the X server offers XTest. The user's
// earlier clipboard is replaced; two outputs within 0.05 s both paste the
// second text.
#include <QObject>
#include <QPointer>
#include <functional>
#include <string>

#include "app/core/notification_service.h"
#include "base/logging.h"

namespace mirel::base {
class SettingsStore;
}

namespace mirel::app {

class QtOutputManager : public QObject {
  Q_OBJECT
 public:
  struct Keystrokes {
    std::function<bool()> isTrusted;    // default: XTest present
    std::function<bool()> postPaste;    // default: XTest Control_L+v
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
  base::Logger log_{"OutputManager"};
};

}  // namespace mirel::app
