#include "app/shell/desktop_appearance.h"

#include <QGuiApplication>

#include "app/shell/tray_status_item.h"
#include "ui/shared/theme.h"

namespace mirel::app {

DesktopAppearance::DesktopAppearance(TrayStatusItem& tray, QObject* parent) : QObject(parent), tray_(tray) {
  // Read before the theme replaces the application's palette with its own.
  platformDark_ = ui::shared::Appearance::isDarkPalette(QGuiApplication::palette());
  watcher_ = std::make_unique<platform::desktop::ColorSchemeWatcher>(
      [this](platform::desktop::ColorScheme scheme) { apply(scheme); });
  apply(watcher_->current());
}

DesktopAppearance::~DesktopAppearance() = default;

bool DesktopAppearance::dark() const { return ui::shared::Appearance::shared().dark(); }

void DesktopAppearance::apply(std::optional<platform::desktop::ColorScheme> scheme) {
  using platform::desktop::ColorScheme;
  bool dark = platformDark_;
  if (scheme == ColorScheme::preferDark) dark = true;
  if (scheme == ColorScheme::preferLight) dark = false;
  ui::shared::Appearance::shared().setDark(dark);
  tray_.setPanelDark(dark);
}

}  // namespace mirel::app
