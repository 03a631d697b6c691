#include <gtest/gtest.h>

#include "app/shell/popover_window.h"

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

}  // namespace
}  // namespace mirel::app
