#include "app/shell/desktop_appearance.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QTimer>

#include "app/shell/tray_status_item.h"
#include "base/logging.h"
#include "ui/shared/theme.h"

namespace mirel::app {

namespace {

// One of the theme's own palettes, told by the colours a shade is read from.
bool isThemePalette(const QPalette& p) {
  for (bool dark : {true, false}) {
    const QPalette theme = ui::shared::qtPalette(dark);
    if (p.color(QPalette::Window) == theme.color(QPalette::Window) &&
        p.color(QPalette::WindowText) == theme.color(QPalette::WindowText))
      return true;
  }
  return false;
}

}  // namespace

DesktopAppearance::DesktopAppearance(TrayStatusItem& tray, QObject* parent) : QObject(parent), tray_(tray) {
  platformDark_ = platformPaletteDark();
  watcher_ = std::make_unique<platform::desktop::ColorSchemeWatcher>(
      [this](platform::desktop::ColorScheme scheme) { apply(scheme); });
  apply(watcher_->current());
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

DesktopAppearance::~DesktopAppearance() = default;

bool DesktopAppearance::dark() const { return ui::shared::Appearance::shared().dark(); }

void DesktopAppearance::apply(std::optional<platform::desktop::ColorScheme> scheme) {
  using platform::desktop::ColorScheme;
  bool dark = platformDark_;
  if (scheme == ColorScheme::preferDark) dark = true;
  if (scheme == ColorScheme::preferLight) dark = false;
  settingPalette_ = true;
  ui::shared::Appearance::shared().setDark(dark);
  // A palette set from outside is replaced even when the shade stays.
  if (!isThemePalette(QGuiApplication::palette())) QGuiApplication::setPalette(ui::shared::qtPalette(dark));
  settingPalette_ = false;
  tray_.setPanelDark(dark);
}

bool DesktopAppearance::eventFilter(QObject* watched, QEvent* event) {
  // ThemeChange reaches each window when the platform theme changes;
  // ApplicationPaletteChange the application when its palette is set.
  const bool themeChanged = event->type() == QEvent::ThemeChange && watched->isWindowType();
  const bool paletteChanged = event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance();
  if ((themeChanged || paletteChanged) && !settingPalette_ && !checkPending_) {
    // Once for all the windows' events of one change, after them.
    checkPending_ = true;
    QTimer::singleShot(0, this, [this] { followPlatform(); });
  }
  return QObject::eventFilter(watched, event);
}

bool DesktopAppearance::platformPaletteDark() {
  const QPalette now = QGuiApplication::palette();
  // A palette set from outside stands for the platform's shade.
  if (!isThemePalette(now)) return ui::shared::Appearance::isDarkPalette(now);
  // Under the theme's own palette the platform theme's shows only with the
  // application's palette reset; the theme's comes back in the same turn,
  // before anything is drawn.
  settingPalette_ = true;
  QGuiApplication::setPalette(QPalette());
  const bool dark = ui::shared::Appearance::isDarkPalette(QGuiApplication::palette());
  QGuiApplication::setPalette(now);
  settingPalette_ = false;
  return dark;
}

void DesktopAppearance::followPlatform() {
  checkPending_ = false;
  const bool dark = platformPaletteDark();
  const bool changed = dark != platformDark_;
  platformDark_ = dark;
  if (changed) base::Logger("Appearance").info("Platform palette changed: %s", dark ? "dark" : "light");
  apply(watcher_->current());
}

}  // namespace mirel::app
