// The theme's shade without a Settings portal: the platform theme's palette,
// followed when it changes. The offscreen platform's own palette is light.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QWindow>

#include "app/shell/desktop_appearance.h"
#include "app/shell/tray_status_item.h"
#include "support/offscreen_quick.h"
#include "support/temp_env.h"
#include "ui/shared/theme.h"

namespace mirel::app {
namespace {

QPalette plainPalette(bool dark) {
  QPalette p;
  p.setColor(QPalette::Window, dark ? QColor(0x20, 0x22, 0x24) : QColor(0xf4, 0xf4, 0xf0));
  p.setColor(QPalette::WindowText, dark ? QColor(0xee, 0xee, 0xee) : QColor(0x11, 0x11, 0x11));
  return p;
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

TEST(DesktopAppearance, WithoutAPortalTheThemeFollowsThePlatformPaletteLive) {
  test::offscreenApp();
  // No session bus, so no portal answers.
  test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  const auto& appearance = ui::shared::Appearance::shared();
  TrayStatusItem tray;
  DesktopAppearance desktop(tray);
  EXPECT_FALSE(desktop.dark()) << "the offscreen platform's palette is light";
  EXPECT_FALSE(tray.panelDark());

  const auto themePaletteShown = [](bool dark) {
    return QGuiApplication::palette().color(QPalette::Window) == ui::shared::qtPalette(dark).color(QPalette::Window);
  };
  EXPECT_TRUE(themePaletteShown(false));

  // A palette set on the application from outside: its shade is taken, and
  // the theme's own palette put back, also when the shade stays.
  struct Step {
    const char* what;
    bool dark;
  };
  for (const Step& step : {Step{"dark", true}, Step{"dark again", true}, Step{"light", false}, Step{"dark", true}}) {
    SCOPED_TRACE(step.what);
    QGuiApplication::setPalette(plainPalette(step.dark));
    settle();
    EXPECT_EQ(appearance.dark(), step.dark);
    EXPECT_EQ(tray.panelDark(), step.dark);
    EXPECT_TRUE(themePaletteShown(step.dark));
  }

  // A platform theme change is read from the platform theme itself, under
  // the theme's palette: the offscreen platform is light again.
  ASSERT_TRUE(appearance.dark());
  QWindow window;
  QEvent themeChange(QEvent::ThemeChange);
  QCoreApplication::sendEvent(&window, &themeChange);
  settle();
  EXPECT_FALSE(appearance.dark());
  EXPECT_FALSE(tray.panelDark());
  EXPECT_TRUE(themePaletteShown(false));
}

}  // namespace
}  // namespace mirel::app
