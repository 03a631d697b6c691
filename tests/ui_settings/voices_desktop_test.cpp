// The trimmer's handles dragged with xdotool on the fixture's X server: the
// start and end labels follow the pointer.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "voices_fixture.h"

// Static QML plugins have to be imported explicitly or the linker may drop them. The macros
// declare symbols of the global namespace, so they must stay outside the namespaces below.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::ui::settings::test {
namespace {

using mirel::test::itemsNamed;
using mirel::test::runCommand;

// Creates the application on the first call and returns the same one afterwards, or null when
// DISPLAY is unset. The platform is chosen before construction because Qt reads the variable
// there, and argc and argv are static because Qt refers to them for as long as the application
// lives.
QGuiApplication* xApp() {
  static QGuiApplication* app = nullptr;
  if (!app && std::getenv("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "voices_desktop";
    static char* argv[] = {name, nullptr};
    app = new QGuiApplication(argc, argv);
  }
  return app;
}

class VoicesDesktop : public VoicesFixture {
 protected:
  void SetUp() override {
    if (!xApp()) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  }
  // Serves the application's own queue and Qt's events in turn for the given real time: pointer
  // input arrives through Qt, while other work may wait in the queue.
  void spin(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      queue->runPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Several items can share a name, so the first visible one is taken. Returns null if there is
  // none.
  QQuickItem* visible(QQuickView& view, const char* name) {
    for (auto* item : itemsNamed(view.contentItem(), name)) {
      if (item->isVisible()) return item;
    }
    return nullptr;
  }
  // Maps the item's centre from item to scene to screen, since xdotool takes screen coordinates.
  QPoint global(QQuickView& view, QQuickItem* item) {
    return view.mapToGlobal(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  }
  // Press, move in small steps, release: a drag as a hand makes it.
  void drag(QPoint from, int dx) {
    runCommand("xdotool mousemove " + std::to_string(from.x()) + " " + std::to_string(from.y()) + " mousedown 1");
    spin(100);
    for (int step = 1; step <= 10; ++step) {
      // Integer arithmetic: a dx of 120 gives offsets of 12, 24 and so on up to 120, so the last
      // step lands exactly on the target.
      runCommand("xdotool mousemove " + std::to_string(from.x() + dx * step / 10) + " " + std::to_string(from.y()));
      spin(30);
    }
    runCommand("xdotool mouseup 1");
    spin(150);
  }
};

TEST_F(VoicesDesktop, DraggingTheHandlesMovesTheStartAndEndLabels) {
  const auto p = addProfile("Ann", sine(10.0));
  // The window belongs to the fixture and so outlives the local view whose QML uses it.
  window = makeWindow();
  QQuickView view;
  shared::addImportPaths(*view.engine());
  // Initial properties must be set before setSource, which creates the root object.
  view.setInitialProperties({{"settings", QVariant::fromValue(window.get())}});
  view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsView.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.setPosition(40, 40);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  window->selectTab("voiceProfiles");
  voices().openTrimmer(QString::fromStdString(p.id.toString()));
  // Gives the trimmer time to appear and be laid out before its handles are looked up and their
  // positions read.
  spin(500);
  auto* start = visible(view, "startHandle");
  auto* end = visible(view, "endHandle");
  auto* startText = visible(view, "startTime");
  auto* endText = visible(view, "endTime");
  ASSERT_TRUE(start && end && startText && endText);
  EXPECT_EQ(startText->property("text").toString(), "0.00s");
  EXPECT_EQ(endText->property("text").toString(), "10.00s");

  drag(global(view, start), 120);
  EXPECT_NE(startText->property("text").toString(), "0.00s");
  // Trim positions are fractions of the 10 s sample, so each handle has to travel more than 1.5 s.
  EXPECT_GT(voices().trimmer()->trimStart(), 0.15);
  drag(global(view, end), -120);
  EXPECT_NE(endText->property("text").toString(), "10.00s");
  EXPECT_LT(voices().trimmer()->trimEnd(), 0.85);
  // The selection must keep at least 3 s, and the small tolerance absorbs floating-point rounding.
  EXPECT_GE(voices().trimmer()->selectedDuration(), 3.0 - 1e-9);
  voices().trimmer()->cancel();
  spin(100);
}

}  // namespace
}  // namespace mirel::ui::settings::test
