#pragma once
// Keeps the application's theme on the desktop's colour scheme: the Settings
// portal's color-scheme when a portal answers (and followed live), else the
// shade of the platform theme's palette at start. Sets the shared
// Appearance (every view, popup and widget window) and the tray's variant.
#include <QObject>
#include <memory>

#include "platform/desktop/color_scheme.h"

namespace mirel::app {

class TrayStatusItem;

class DesktopAppearance : public QObject {
  Q_OBJECT
 public:
  explicit DesktopAppearance(TrayStatusItem& tray, QObject* parent = nullptr);
  ~DesktopAppearance() override;

  bool dark() const;

 private:
  void apply(std::optional<platform::desktop::ColorScheme> scheme);

  TrayStatusItem& tray_;
  bool platformDark_ = false;
  std::unique_ptr<platform::desktop::ColorSchemeWatcher> watcher_;
};

}  // namespace mirel::app
