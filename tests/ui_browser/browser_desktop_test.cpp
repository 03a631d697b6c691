// The browser in a real window on the fixture's X server, driven from
// outside with xdotool: typed keys narrow the list, the pointer drags a row
// open to "Delete", hovers a tag chip to its cross, and answers both
// confirmations.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QThread>
#include <QtQml/qqmlextensionplugin.h>

#include "browser_fixture.h"
#include "child_process.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"

// Each test saves sessions through the fixture, then show() reads them back in a fresh store and
// loads MenuBarView.qml over a new view model. Input leaves through an xdotool process and returns
// as X events, so Qt sees it only while spinUntil() runs the event loop, which pointer() does
// after its command. Results are read from the QML items by name, from the model and store, and
// from the session files.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

using test::localTime;
using test::runCommand;
namespace fs = std::filesystem;

// Made at the first call and kept for the whole process, since Qt allows one application object. A
// missing DISPLAY is remembered as null, so SetUp skips each test alike.
QGuiApplication* desktopApp() {
  static QGuiApplication* app = [] () -> QGuiApplication* {
    if (!std::getenv("DISPLAY")) return nullptr;
    // Has to precede the constructor, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt keeps references to argc and argv, so they must live as long as the application.
    static int argc = 1;
    static char name[] = "ui_browser_gui";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return app;
}

class BrowserDesktop : public testing::Test {
 protected:
  void SetUp() override {
    if (!desktopApp()) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  }
  // The view goes before the model in f that its QML is bound to.
  void TearDown() override { view_.reset(); }

  // Tests the condition before the clock, so one that already holds returns at once. It also runs
  // the fixture's main queue, where view model work may wait. With a condition that is always
  // false it serves as a plain pause of ms milliseconds.
  bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > ms) return false;
      f.queue.runPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    return true;
  }
  void show() {
    // Sessions must be written before this. reload() drops the old model and replaces the store,
    // so open() has to follow it to get the new store's pointer.
    f.reload();
    auto& m = f.open();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 500);
    view_->setPosition(100, 100);
    // Applied while the root object is created, so it must come before setSource().
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
    view_->show();
    // The later "xdotool type" names no window; its keys go to whichever window has the focus.
    view_->requestActivate();
    ASSERT_TRUE(spinUntil([&] { return view_->isExposed(); }));
    spinUntil([] { return false; }, 300);  // the first frames and the window's place
  }
  // Counts only visible matches, so hidden items of the same name do not shift the index. Null
  // when there are too few.
  QQuickItem* visible(const char* name, int which = 0) {
    int n = 0;
    for (auto* i : test::itemsNamed(view_->contentItem(), name))
      if (i->isVisible() && n++ == which) return i;
    return nullptr;
  }
  // Local to scene to screen coordinates, because xdotool moves the pointer on the screen and
  // knows nothing of the window.
  QPoint screenPoint(QQuickItem* item, QPointF local) {
    return view_->mapToGlobal(item->mapToScene(local).toPoint());
  }
  QPoint screenCentre(QQuickItem* item) { return screenPoint(item, QPointF(item->width() / 2, item->height() / 2)); }
  // The action in "then" joins the same xdotool command, so it happens at the new position.
  void pointer(const QPoint& at, const std::string& then = "") {
    runCommand("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " " + then);
    spinUntil([] { return false; }, 150);
  }
  bool dialogOpen(const char* name) {
    auto* popup = view_->rootObject()->findChild<QObject*>(name);
    // A popup counts as opened only once its enter transition is over, so its buttons have stopped
    // moving.
    return popup && popup->property("opened").toBool();
  }

  test::BrowserFixture f;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(BrowserDesktop, TypingAbWithRealKeysNarrowsTheList) {
  for (const char* name : {"Lab notes", "Budget", "Weekly"}) f.write(f.session(name, localTime(2026, 12, 16, 10)));
  auto abroad = f.session("Travel", localTime(2026, 11, 2, 10));
  abroad.tags = {"Abroad"};
  f.write(abroad);
  show();
  // Three of the four: "Travel" is on 2 November, and without a search the list holds the current
  // day, 16 December.
  ASSERT_EQ(f.model->filteredSessions()->count(), 3);
  QQuickItem* field = visible("searchField");
  ASSERT_NE(field, nullptr);
  pointer(screenCentre(field), "click 1");
  // Keys typed before the field has the focus would be lost.
  ASSERT_TRUE(spinUntil([&] { return field->hasActiveFocus(); })) << "the click gave the field the keys";
  runCommand("xdotool type --delay 60 ab");
  ASSERT_TRUE(spinUntil([&] { return f.model->searchQuery() == "ab"; })) << f.model->searchQuery().toStdString();
  ASSERT_TRUE(spinUntil([&] { return f.model->filteredSessions()->count() == 2; }));
  EXPECT_TRUE(spinUntil([&] {
    QStringList shown;
    for (auto* row : test::itemsNamed(view_->contentItem(), "sessionName"))
      if (row->isVisible()) shown.append(row->property("text").toString());
    shown.sort();
    return shown == QStringList({"Lab notes", "Travel"});
  })) << "\"Lab notes\" by its name and \"Travel\" of another day by its tag";
  EXPECT_EQ(visible("resultsText")->property("text").toString(), "2 results");
  runCommand("xdotool key Return");
  // A fixed wait, since there is no event to wait for when nothing should change.
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(f.model->searchQuery(), "ab") << "Return commits nothing";
  EXPECT_FALSE(f.model->hasSelection());
}

TEST_F(BrowserDesktop, ThePointerDragsARowOpenToDeleteAndAnswersTheConfirmations) {
  auto s = f.session("Standup", localTime(2026, 12, 16, 10));
  s.tags = {"work"};
  f.addMedia(s);
  f.write(s);
  show();
  const auto dir = f.sessionsDir();
  const auto id = s.id.toString();

  // Hovering the chip shows its cross; the cross asks; Cancel keeps the tag.
  QQuickItem* chip = visible("tagChip");
  ASSERT_NE(chip, nullptr);
  // Only moves the pointer; the cross has to be visible before its centre can be looked up.
  pointer(screenCentre(chip));
  ASSERT_TRUE(spinUntil([&] { return visible("tagChipCross") != nullptr; })) << "the pointer's hover shows the cross";
  pointer(screenCentre(visible("tagChipCross")), "click 1");
  ASSERT_TRUE(spinUntil([&] { return dialogOpen("deleteTagDialog"); }));
  EXPECT_FALSE(f.model->browser()->hasTagSelection()) << "the cross's click did not toggle the chip";
  pointer(screenCentre(visible("confirmationCancel")), "click 1");
  ASSERT_TRUE(spinUntil([&] { return !dialogOpen("deleteTagDialog"); }));
  EXPECT_EQ(f.store->allTags(), std::set<std::string>{"work"});

  // A drag to the left reveals Delete.
  QQuickItem* row = visible("sessionRow");
  ASSERT_NE(row, nullptr);
  // Starting 40 pixels from the right edge leaves room for the 240 pixels to the left.
  const QPoint start = screenPoint(row, QPointF(row->width() - 40, row->height() / 2));
  pointer(start, "mousedown 1");
  // Twelve moves of 20 pixels, each followed by event handling, so the row sees a gradual drag.
  // The button stays down between the xdotool runs until "mouseup".
  for (int dx = 20; dx <= 240; dx += 20) pointer(start - QPoint(dx, 0));
  pointer(start - QPoint(240, 0), "mouseup 1");
  ASSERT_TRUE(spinUntil([&] { return visible("swipeDeleteAction") != nullptr; }));
  EXPECT_FALSE(f.model->hasSelection()) << "a drag is no tap";

  pointer(screenCentre(visible("swipeDeleteAction")), "click 1");
  ASSERT_TRUE(spinUntil([&] { return dialogOpen("deleteSessionDialog"); }));
  for (const auto& file : {dir / (id + ".json.gz"), dir / (id + ".m4a")}) EXPECT_TRUE(fs::exists(file)) << file;
  QQuickItem* destructive = nullptr;
  // The label decides, as the name alone may match the button of another confirmation.
  for (auto* b : test::itemsNamed(view_->contentItem(), "confirmationDestructive"))
    if (b->isVisible() && b->property("text").toString() == "Delete") destructive = b;
  ASSERT_NE(destructive, nullptr);
  pointer(screenCentre(destructive), "click 1");
  ASSERT_TRUE(spinUntil([&] { return !fs::exists(dir / (id + ".json.gz")); }));
  EXPECT_FALSE(fs::exists(dir / (id + ".m4a")));
  EXPECT_FALSE(fs::exists(dir / id)) << "videos and screenshots went with it";
  EXPECT_TRUE(spinUntil([&] { return visible("sessionRow") == nullptr && visible("emptyState") != nullptr; }));
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR"))
    view_->grabWindow().save(QString::fromUtf8(keep) + "/browser-desktop-after-delete.png");
}

}  // namespace
}  // namespace mirel::ui::popover
