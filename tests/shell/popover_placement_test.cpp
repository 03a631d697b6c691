#include <gtest/gtest.h>

#include "app/shell/popover_window.h"
#include "app/shell/settings_window.h"

namespace mirel::app {
namespace {

TEST(PopoverPlacement, OpensTowardTheScreenCentreAndStaysOnScreen) {
  const QRect screen(0, 0, 1280, 800);
  struct Case {
    const char* where;
    QRect icon;
    QPoint expected;
  };
  const Case cases[] = {
      {"top middle: below, centred on the icon", QRect(628, 0, 24, 24), QPoint(390, 24)},
      {"top right corner: below, pushed left", QRect(1256, 0, 24, 24), QPoint(780, 24)},
      {"top left corner: below, pushed right", QRect(0, 0, 24, 24), QPoint(0, 24)},
      {"bottom panel: above the icon", QRect(628, 776, 24, 24), QPoint(390, 276)},
      {"bottom right: above, pushed left", QRect(1256, 776, 24, 24), QPoint(780, 276)},
  };
  for (const auto& c : cases) EXPECT_EQ(PopoverWindow::placement(c.icon, screen), c.expected) << c.where;
  // A screen smaller than the popover keeps its top-left corner visible.
  EXPECT_EQ(PopoverWindow::placement(QRect(300, 0, 24, 24), QRect(0, 0, 400, 300)), QPoint(0, 0));
}

TEST(PopoverPlacement, ATallerWindowIsPlacedForItsRealHeight) {
  const QRect screen(0, 0, 1280, 800);
  // Above a bottom icon it rises by its whole height; below a top one it stays under it.
  EXPECT_EQ(PopoverWindow::placement(QRect(628, 776, 24, 24), screen, 530), QPoint(390, 246));
  EXPECT_EQ(PopoverWindow::placement(QRect(628, 0, 24, 24), screen, 530), QPoint(390, 24));
  // A screen too short for it keeps the bottom on screen as far as it can.
  EXPECT_EQ(PopoverWindow::placement(QRect(628, 500, 24, 24), QRect(0, 0, 1280, 540), 530), QPoint(390, 0));
}

// The settings window (620 x 560) opens inside the free part of the screen,
// its title bar included, whatever panels take from it.
TEST(SettingsWindowPlacement, OpensCentredAndNeverPastTheBottom) {
  const QSize size(620, 560);
  struct Case {
    const char* where;
    QRect available;
  };
  const Case cases[] = {
      {"the whole 1280 x 800 screen", QRect(0, 0, 1280, 800)},
      {"under a top panel of 30", QRect(0, 30, 1280, 770)},
      {"above a bottom panel of 40", QRect(0, 0, 1280, 760)},
      {"a screen just tall enough", QRect(0, 0, 1024, 600)},
      {"a second screen to the right", QRect(1280, 0, 1920, 1080)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const QPoint at = SettingsWindow::placement(size, c.available);
    const QRect window(at, size);
    EXPECT_TRUE(c.available.contains(window)) << window.x() << "," << window.y();
    EXPECT_GE(window.top() - c.available.top(), std::min(40, c.available.height() - size.height()))
        << "room for the title bar";
    EXPECT_EQ(window.center().x(), c.available.center().x());
  }
  // Shorter than the window: its top stays on screen.
  EXPECT_EQ(SettingsWindow::placement(size, QRect(0, 0, 800, 500)).y(), 0);
}

}  // namespace
}  // namespace mirel::app
