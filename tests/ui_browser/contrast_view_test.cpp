// The browser's states a first list does not show, offscreen in the dark
// and the light scheme: empty days and searches, the notices when no model
// is ready or downloaded, a model loading, chips selected and hovered, a highlighted row, a dragged row's
// Delete, its right-click menu and the confirmations. Each visible text and
// symbol stands 4.5:1 against the pixels drawn behind it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "../ui_popover/menu_bar_view.h"
#include "browser_fixture.h"
#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// Links the statically built QML modules into this test binary. Without the import the linker
// could drop them, and the view's QML imports would not resolve.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

using test::localTime;

// Polls instead of sleeping: the condition is tested before each of up to 250 rounds of event
// handling. A round ends early when no event is pending, so the 20 ms is a ceiling per round and
// not a fixed wait.
bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // The events of the last round may have met the condition, so it is tested once more before
  // giving up.
  return done();
}

// Runs each test twice, the parameter being true for dark and false for light.
class BrowserContrast : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::offscreenApp();
    shared::Appearance::shared().setDark(GetParam());
  }
  // The appearance is shared by the whole process, so dark is put back for the tests that follow.
  // The view goes first, so the switch finds no scene left to restyle.
  void TearDown() override {
    view_.reset();
    shared::Appearance::shared().setDark(true);
  }
  // Sessions and catalogue state must be set before this call: the store is reloaded first, then
  // the model is opened on it and shown.
  void show() {
    f.reload();
    auto& m = f.open();
    ASSERT_NO_FATAL_FAILURE(test::showMenuBarView(view_, &m, 500, 560));
    settle();
  }
  // Queue tasks and Qt events can each give rise to the other, so the two are drained in turns
  // rather than one after the other.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      f.queue.runPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }
  // Several items may share a name, as list rows do, so hidden ones are skipped and the first
  // visible one is returned, or null.
  QQuickItem* shown(const char* name) {
    for (QQuickItem* i : test::itemsNamed(view_->contentItem(), name))
      if (i->isVisible()) return i;
    return nullptr;
  }
  // A dialog that is not found counts as closed, so waiting for "not open" also ends if it is
  // gone.
  bool dialogOpen(const char* name) {
    auto* popup = view_->rootObject()->findChild<QObject*>(name);
    return popup && popup->property("opened").toBool();
  }
  void expectReadable(const std::string& what) {
    settle();
    const auto report = test::checkContrast(*view_);
    // A blank scene would have no failures either, so at least one item must have been measured.
    EXPECT_GT(report.checked, 0) << what;
    EXPECT_TRUE(report.failures.empty()) << what << (GetParam() ? " (dark)" : " (light)") << report.describe();
  }

  // Declared before view_ so that it outlives the view, which shows its model.
  test::BrowserFixture f;
  std::unique_ptr<QQuickView> view_;
};

TEST_P(BrowserContrast, EmptyStatesAndTheNoModelNoticeAreReadable) {
  f.catalogue.ready = false;
  f.catalogue.rows.clear();
  f.catalogue.error = "Model download failed: No internet connection and model not cached locally";
  show();
  ASSERT_NE(shown("emptyState"), nullptr);
  ASSERT_NE(shown("recordUnavailableNotice"), nullptr);
  ASSERT_NE(shown("noModelsNotice"), nullptr);
  // Holds both for a hidden button and for a visible one that is disabled.
  ASSERT_FALSE(shown("recordButton") && shown("recordButton")->isEnabled()) << "Record cannot start";
  expectReadable("empty today, no model, Record disabled");
  // A day before today has its own subtitle, so its text is measured separately.
  f.model->setSelectedDate(localTime(2026, 12, 2, 10));
  expectReadable("empty past day");
  f.model->setSearchQuery("zzz");
  ASSERT_NE(shown("resultsHeader"), nullptr);
  ASSERT_NE(shown("searchClearButton"), nullptr);
  expectReadable("no matching sessions");
  f.catalogue.setLoadState(true, false);
  ASSERT_NE(shown("loadingText"), nullptr);
  expectReadable("model loading");
}

TEST_P(BrowserContrast, ChipsRowsMenusAndConfirmationsAreReadable) {
  auto tagged = f.session("Standup", localTime(2026, 12, 16, 10));
  tagged.tags = {"work", "finance"};
  // The segment's speaker id 0 is the key under which the name "Ana" is stored.
  tagged.segments = {test::segment("hello there", common::SpeakerId(0))};
  tagged.speakerNames = {{common::SpeakerId(0), "Ana"}};
  // Media is added before the write, so whatever it sets on the session is part of what is stored.
  f.addMedia(tagged);
  f.write(tagged);
  f.write(f.session("Budget review Q1", localTime(2026, 12, 16, 11)));
  show();
  ASSERT_NE(shown("sessionRow"), nullptr);

  // A selected tag chip, another hovered with its cross, a highlighted row.
  f.model->browser()->toggleTagFilter("finance");
  // The hover is set on the model, so this state does not depend on a mouse position.
  f.model->browser()->setHoveredTag("work");
  f.model->perform(KeyAction::highlightNext);
  ASSERT_NE(shown("tagChipCross"), nullptr);
  expectReadable("selected and hovered chips, highlighted row");
  f.model->browser()->setHoveredTag("finance");
  ASSERT_NE(shown("tagChipCross"), nullptr);
  expectReadable("selected chip hovered");
  // Selection and hover are undone, so the later steps start from the unfiltered list.
  f.model->browser()->clearTagFilter();
  f.model->browser()->setHoveredTag("");

  f.model->browser()->requestTagDeletion("work");
  ASSERT_TRUE(spinUntil([&] { return dialogOpen("deleteTagDialog"); }));
  expectReadable("delete tag confirmation");
  f.model->browser()->cancelTagDeletion();
  // The dialog must be gone before the drag below, or it could take the mouse events meant for the
  // row.
  ASSERT_TRUE(spinUntil([&] { return !dialogOpen("deleteTagDialog"); }));

  // A row dragged to the left shows its Delete.
  QQuickItem* row = shown("sessionRow");
  // The press lands 30 px inside the right edge, leaving room for 200 px of travel to the left.
  const QPointF start = row->mapToScene(QPointF(row->width() - 30, row->height() / 2));
  QTest::mousePress(view_.get(), Qt::LeftButton, Qt::NoModifier, start.toPoint());
  // Twenty moves of 10 px, 10 ms apart, let the row follow the drag as it would a hand; a single
  // jump might not be taken for one.
  for (int dx = 10; dx <= 200; dx += 10) QTest::mouseMove(view_.get(), (start - QPointF(dx, 0)).toPoint(), 10);
  QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, (start - QPointF(200, 0)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return shown("swipeDeleteAction") != nullptr; }));
  expectReadable("swiped row's Delete");

  // The right-click menu.
  row = shown("sessionRow");
  // The row was looked up again after the swipe, and a point a third of the way in keeps clear of
  // the Delete uncovered at the right.
  QTest::mouseClick(view_.get(), Qt::RightButton, Qt::NoModifier,
                    row->mapToScene(QPointF(row->width() / 3, row->height() / 2)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return shown("rowMenuDelete") != nullptr; }));
  expectReadable("row menu");
}

INSTANTIATE_TEST_SUITE_P(Schemes, BrowserContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::popover
