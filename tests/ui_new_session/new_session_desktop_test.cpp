// The new-session sheet in the real popover window on the fixture's X
// server: Ctrl+Return creates and Ctrl+Escape cancels, typed as real keys;
// a window made transient for the popover takes activation without closing
// it, while an unrelated window still does.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QWindow>

#include "../shell/qt_test_app.h"
#include "app/shell/popover_window.h"
#include "app/shell/tray_status_item.h"
#include "audio/audio_source_manager.h"
#include "base/event_bus.h"
#include "base/settings_store.h"
#include "child_process.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "support/fake_model_catalogue.h"
#include "support/quick_items.h"
#include "support/temp_env.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/popover/new_session/new_session_sheet_model.h"

namespace mirel::app {
namespace {

using test::itemsNamed;
using test::spinUntil;

// Runs a real store, settings, audio sources and view model behind the popover window, opened from
// a real tray icon. It therefore needs an X server, a tray host and a window manager that hands
// out activation. The tests act through the model, real keys or other windows, then wait for the
// store or the popover to show the result.
class SheetDesktop : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    session::SessionStore::Dependencies deps;
    deps.sessionsDirectory = [this] { return std::optional(dir_.path() / "sessions"); };
    deps.bus = &bus_;
    store_ = std::make_unique<session::SessionStore>(deps);
    settings_ = std::make_unique<base::SettingsStore>(dir_.path() / "settings.json");
    audio::AudioSourceManager::Dependencies sourceDeps;
    sourceDeps.store = settings_.get();
    sources_ = std::make_unique<audio::AudioSourceManager>(std::move(sourceDeps));
    ui::popover::MenuBarViewModel::Dependencies view;
    view.transcriptState = transcript_;
    view.store = store_.get();
    view.catalogue = &catalogue_;
    view.audioSources = sources_.get();
    view.settings = settings_.get();
    view.bus = &bus_;
    view.mainQueue = &base::MainQueue::shared();
    view.printLine = [](const std::string&) {};
    // The model reaches the window only through these two callbacks: one passes on the content's
    // height, the other says that a dialog is open.
    view.actions.setContentHeight = [this](int h) { popover_.setContentHeight(h); };
    view.actions.setDialogOpen = [this](bool open) { popover_.setDialogOpen(open); };
    model_ = std::make_unique<ui::popover::MenuBarViewModel>(std::move(view));
    item_.setUp();
    ASSERT_TRUE(item_.hasButton()) << "no tray host: is trayer running?";
    // The tray host embeds the icon some time after setUp(). Waiting for a non-empty geometry with
    // x above 0 makes sure the icon has its place before the popover is opened from it.
    ASSERT_TRUE(spinUntil([&] {
      const QRect g = item_.trayIcon()->geometry();
      return !g.isEmpty() && g.x() > 0;
    }));
    popover_.setUp(model_.get(), QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    ASSERT_TRUE(popover_.window()->errors().isEmpty());
    popover_.togglePopover();
    // The tests start from an active popover: the keys are meant for it, and the activation tests
    // need it to have something to lose.
    ASSERT_TRUE(spinUntil([&] { return popover_.window()->isActive(); })) << "the popover is not key";
  }
  void TearDown() override {
    // TearDown() also runs when SetUp() stopped early, for instance without a tray host, and then
    // the popover has no window yet.
    if (popover_.window()) popover_.tearDown();
  }

  ui::popover::NewSessionSheetModel* sheet() {
    auto found = itemsNamed(popover_.window()->contentItem(), "newSessionSheet");
    return found.isEmpty() ? nullptr : qvariant_cast<ui::popover::NewSessionSheetModel*>(found[0]->property("model"));
  }
  void key(const std::string& keys) {
    test::runCommand("xdotool key --window " + std::to_string(popover_.window()->winId()) + " --clearmodifiers " + keys);
  }

  // Members are destroyed in reverse order, so the order here matters: popover_ goes before the
  // item and bus it was given, and model_ before the store, settings, sources and catalogue it
  // points to.
  test::TempDir dir_;
  base::EventBus bus_;
  std::unique_ptr<session::SessionStore> store_;
  std::shared_ptr<session::TranscriptState> transcript_ = std::make_shared<session::TranscriptState>();
  std::unique_ptr<base::SettingsStore> settings_;
  std::unique_ptr<audio::AudioSourceManager> sources_;
  test::FakeModelCatalogue catalogue_;
  std::unique_ptr<ui::popover::MenuBarViewModel> model_;
  TrayStatusItem item_;
  PopoverWindow popover_{item_, bus_};
};

TEST_F(SheetDesktop, CtrlReturnCreatesAndCtrlEscapeCancels) {
  model_->browser()->setShowNewSessionSheet(true);
  ASSERT_TRUE(spinUntil([&] { return sheet() != nullptr; }));
  // The open sheet needs more room than the plain popover, so the window must have grown to at
  // least 530.
  EXPECT_GE(popover_.window()->height(), 530);
  key("ctrl+Escape");
  ASSERT_TRUE(spinUntil([&] { return !model_->browser()->showNewSessionSheet(); }));
  // Cancelling stores nothing, and Ctrl+Escape closes just the sheet, not the popover around it.
  EXPECT_TRUE(store_->sessions().empty());
  EXPECT_TRUE(popover_.isShown());

  model_->browser()->setShowNewSessionSheet(true);
  ASSERT_TRUE(spinUntil([&] { return sheet() != nullptr; }));
  sheet()->setContent("Typed by hand");
  // Gives the sheet time to react to the new text before the shortcut arrives.
  test::spinFor(std::chrono::milliseconds(100));
  key("ctrl+Return");
  // Creating has two effects, a stored session and a closed sheet. Both are awaited together, so
  // the test does not depend on which comes first.
  ASSERT_TRUE(spinUntil([&] { return !store_->sessions().empty() && !model_->browser()->showNewSessionSheet(); }));
  EXPECT_EQ(store_->sessions().front().audioSource, session::AudioSource::manual);
  ASSERT_TRUE(model_->selectedSession().has_value());
  EXPECT_EQ(model_->selectedSession()->id, store_->sessions().front().id);
}

// While a dialog of the popover stands (the file chooser, its error alert)
// the popover is no longer kept above other windows, so it cannot cover
// the dialog; it is again once the dialog has gone, still open.
TEST_F(SheetDesktop, ThePopoverStaysBelowTheDialogItOpened) {
  EXPECT_TRUE(popover_.window()->flags() & Qt::WindowStaysOnTopHint);
  // Called on the window directly, without the model, so only the window's own handling of the
  // flag is tested.
  popover_.setDialogOpen(true);
  EXPECT_FALSE(popover_.window()->flags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(popover_.isShown());
  popover_.setDialogOpen(false);
  EXPECT_TRUE(popover_.window()->flags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(spinUntil([&] { return popover_.isShown(); }));
}

// The two windows differ in their transient parent: the dialog names the popover as its parent,
// the other window names none. That link alone decides whether losing activation closes the
// popover.
TEST_F(SheetDesktop, ATransientDialogKeepsThePopoverOpenAndAnotherWindowClosesIt) {
  QWindow dialog;
  dialog.setTransientParent(popover_.window());
  dialog.setGeometry(150, 150, 200, 120);
  dialog.show();
  dialog.requestActivate();
  ASSERT_TRUE(spinUntil([&] { return dialog.isActive(); })) << "the dialog never became active";
  // A close could follow the loss of activation with a delay. Checking at once might pass before
  // it came, so the test lets 200 ms of events go by first.
  test::spinFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(popover_.isShown()) << "a dialog of the popover closed it";
  dialog.hide();
  // The popover has to be active again before the second half, so that the other window takes
  // activation from the popover itself and not from the dialog.
  popover_.window()->requestActivate();
  ASSERT_TRUE(spinUntil([&] { return popover_.window()->isActive(); }));

  QWindow other;
  other.setGeometry(100, 400, 100, 100);
  other.show();
  other.requestActivate();
  EXPECT_TRUE(spinUntil([&] { return !popover_.isShown(); }));
}

// Here the popover is already inactive when the other window takes over from the dialog. Watching
// only the popover's own loss of activation would miss this change and leave it open.
TEST_F(SheetDesktop, ActivationMovingOnFromTheDialogClosesThePopover) {
  QWindow dialog;
  dialog.setTransientParent(popover_.window());
  dialog.setGeometry(150, 150, 200, 120);
  dialog.show();
  dialog.requestActivate();
  ASSERT_TRUE(spinUntil([&] { return dialog.isActive(); }));
  QWindow other;
  other.setGeometry(100, 400, 100, 100);
  other.show();
  other.requestActivate();
  EXPECT_TRUE(spinUntil([&] { return !popover_.isShown(); }));
}

TEST_F(SheetDesktop, ANativeFileDialogKeepsThePopoverOpenAndHandsActivationBack) {
  // The sheet's dialog as a platform theme makes it: a window Qt has no
  // QWindow for. Another window taking activation stands in for it.
  model_->setFileDialogOpen(true);
  // This window has no transient parent, so by that rule it would close the popover. Only the flag
  // set through the model just before keeps it open.
  QWindow native;
  native.setGeometry(150, 150, 200, 120);
  native.show();
  native.requestActivate();
  ASSERT_TRUE(spinUntil([&] { return native.isActive(); }));
  test::spinFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(popover_.isShown());
  native.hide();
  // The test does not call requestActivate() on the popover here, unlike the transient dialog
  // test, since getting activation back after the dialog is what it checks.
  model_->setFileDialogOpen(false);
  EXPECT_TRUE(spinUntil([&] { return popover_.window()->isActive(); })) << "activation came back";
  EXPECT_TRUE(popover_.isShown());
}

}  // namespace
}  // namespace mirel::app
