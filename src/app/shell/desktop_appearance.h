#pragma once
// Keeps the application's theme on the desktop's colour scheme: the Settings
// portal's color-scheme when a portal answers with a preference (followed
// live), else the shade of the platform theme's palette, followed live too:
// a platform theme change, or a palette set on the application by anyone
// but the theme, is read again.
// Sets the shared Appearance (every view, popup and widget window) and the
// tray's variant.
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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply(std::optional<platform::desktop::ColorScheme> scheme);
  // Reads the platform's shade again once the events of a change are through.
  void followPlatform();
  bool platformPaletteDark();

  TrayStatusItem& tray_;
  bool platformDark_ = false;
  bool settingPalette_ = false;  // our own palette changes are not the platform's
  bool checkPending_ = false;
  std::unique_ptr<platform::desktop::ColorSchemeWatcher> watcher_;
};

}  // namespace mirel::app
