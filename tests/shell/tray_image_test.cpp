// The tray icon's two variants: as drawn for a dark panel, and with its
// light strokes dark for a light panel; coloured parts keep their colour.
#include <gtest/gtest.h>

#include <QImage>

#include "app/shell/tray_status_item.h"
#include "support/offscreen_quick.h"

namespace mirel::app {
namespace {

// Middle greys, lightness 60 to 160, count only in opaque, so the other three can add up to less
// than opaque.
struct Counts {
  int light = 0, dark = 0, coloured = 0, opaque = 0;
};

Counts count(const QImage& image) {
  Counts c;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor p = image.pixelColor(x, y);
      // Pixels under about half alpha are left out, so faint stroke edges do not blur the counts.
      if (p.alpha() < 128) continue;
      ++c.opaque;
      const int spread = std::max({p.red(), p.green(), p.blue()}) - std::min({p.red(), p.green(), p.blue()});
      // Colour is tested before lightness, so a bright red cannot pass for a light stroke: (220,
      // 50, 40) has a spread of 180 and is coloured, while (200, 200, 205) has 5 and goes on to
      // count as light.
      if (spread >= 24) ++c.coloured;
      else if (p.lightness() > 160) ++c.light;
      else if (p.lightness() < 60) ++c.dark;
    }
  return c;
}

TEST(TrayImage, ALightPanelGetsDarkStrokesAndKeepsColours) {
  test::offscreenApp();
  for (const char* symbol : {"waveform", "waveform.circle.fill", "ellipsis.circle", "arrow.down.circle"}) {
    const Counts onDark = count(TrayStatusItem::trayImage(symbol, true));
    const Counts onLight = count(TrayStatusItem::trayImage(symbol, false));
    // Two blank images would satisfy the equality checks below with zeros, so the test stops here
    // if little was drawn.
    ASSERT_GT(onDark.opaque, 50) << symbol;
    EXPECT_EQ(onLight.opaque, onDark.opaque) << symbol << ": the shape stays";
    EXPECT_GT(onDark.light, 20) << symbol << ": light strokes for a dark panel";
    EXPECT_EQ(onLight.light, 0) << symbol << ": no light stroke left on a light panel";
    EXPECT_GE(onLight.dark, onDark.light) << symbol;
    EXPECT_EQ(onLight.coloured, onDark.coloured) << symbol << ": the recording red stays";
  }
}

}  // namespace
}  // namespace mirel::app
