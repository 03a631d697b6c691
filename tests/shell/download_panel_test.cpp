// The download card as a real window on the fixture's X server.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QScreen>

#include "app/shell/download_panel.h"
#include "qt_test_app.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;

// Needs a panel that was shown once, as window() is null before that. A missing item gives an
// empty string, so the comparison fails instead of crashing.
QString statusText(DownloadPanel& panel) {
  auto* status = panel.window()->rootObject()->findChild<QQuickItem*>("status");
  return status ? status->property("text").toString() : QString();
}

TEST(DownloadPanelTest, CentredCardShowsPreparingFirstAndKeepsTheLastStatus) {
  MIREL_REQUIRE_DISPLAY();
  DownloadPanel panel;
  panel.hide();  // never shown: nothing is built
  EXPECT_EQ(panel.window(), nullptr);

  panel.show();
  ASSERT_NE(panel.window(), nullptr);
  EXPECT_TRUE(panel.window()->errors().isEmpty());
  const QRect a = QGuiApplication::primaryScreen()->availableGeometry();
  // Centred in the area the desktop leaves free: with 1280 x 1024 at the origin, the card sits at
  // x 480, y 472.
  EXPECT_EQ(panel.window()->geometry(),
            QRect(a.x() + (a.width() - 320) / 2, a.y() + (a.height() - 80) / 2, 320, 80));
  EXPECT_TRUE(panel.window()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_EQ(statusText(panel), "Preparing...");
  auto* bar = panel.window()->rootObject()->findChild<QQuickItem*>("progressBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->property("value").toDouble(), 0.0);

  panel.update(0.42, "Downloading Whisper Tiny... 42%", false);
  EXPECT_EQ(statusText(panel), "Downloading Whisper Tiny... 42%");
  EXPECT_DOUBLE_EQ(bar->property("value").toDouble(), 0.42);
  panel.update(0.42, "Loading <b>model</b>...", true);
  EXPECT_TRUE(bar->property("indeterminate").toBool());

  panel.hide();
  // Hiding fades the card out, so the window stays visible for a while after the call.
  EXPECT_TRUE(test::spinUntil([&] { return !panel.window()->isVisible(); }));
  QQuickView* w = panel.window();
  panel.show();
  // The second show reuses the window, and with it the last status instead of "Preparing...".
  EXPECT_EQ(panel.window(), w);
  EXPECT_EQ(statusText(panel), "Loading <b>model</b>...");
  EXPECT_DOUBLE_EQ(panel.window()->opacity(), 1.0);

  // A show during the fade keeps the card.
  panel.hide();
  // 50 ms falls within the fade; the 450 ms after the new show give a hide left over from it time
  // to act.
  test::spinFor(50ms);
  panel.show();
  test::spinFor(450ms);
  EXPECT_TRUE(panel.window()->isVisible());
}

}  // namespace
}  // namespace mirel::app
