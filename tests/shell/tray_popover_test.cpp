// The tray icon and its popover with the placeholder main view, on the
// fixture's X server with trayer as the tray host.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QScreen>
#include <QWindow>

#include "app/shell/popover_window.h"
#include "app/shell/tray_status_item.h"
#include "base/event_bus.h"
#include "common/constants.h"
#include "qt_test_app.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "support/quick_items.h"
#include "support/temp_env.h"
#include "ui/popover/main_view_model.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;

using test::itemsNamed;

// Joins a real session store, view model, tray item and popover through one event bus. The tests
// drive the popover and the transcript state directly, then read the results from opened_ and
// calls_. SetUp builds only the data side; a test that needs the icon and the loaded view calls
// setUpTray() first.
class TrayPopover : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    session::SessionStore::Dependencies deps;
    // The sessions go into this test's own temporary directory, so the lists start without
    // sessions from another test.
    deps.sessionsDirectory = [this] { return std::optional(dir_.path() / "sessions"); };
    deps.bus = &bus_;
    store_ = std::make_unique<session::SessionStore>(deps);
    ui::popover::MainViewModel::Actions actions;
    // Both callbacks append to one vector, so a test can check the order of the calls as well as
    // their number.
    actions.onStartRecording = [this] { calls_.push_back("start"); };
    actions.onStopRecording = [this] { calls_.push_back("stop"); };
    model_ = std::make_unique<ui::popover::MainViewModel>(transcript_, nullptr, *store_, actions);
    token_ = bus_.addObserver(common::Constants::popoverDidOpen, [this](const base::Event&) { ++opened_; });
  }
  void TearDown() override { bus_.removeObserver(token_); }

  // The order matters: the icon has to be docked before a test compares the popover's place with
  // it, and the view has to be loaded before find() can search it.
  void setUpTray() {
    item_.setUp();
    ASSERT_TRUE(item_.hasButton()) << "no tray host: is trayer running?";
    // trayer sits at the top right: the icon has arrived once it is there.
    ASSERT_TRUE(test::spinUntil([&] {
      // Docking happens in the tray host's own time, so events are processed until the icon
      // reports a real place. An empty rectangle or one at x = 0 counts as not yet docked.
      const QRect g = item_.trayIcon()->geometry();
      return !g.isEmpty() && g.x() > 0;
    })) << "icon never embedded";
    popover_.setUp(model_.get(), QUrl("qrc:/mirel/ui/popover/MainView.qml"));
    // A QML error would leave no usable root object, so it is reported here. The message reads
    // front() only when the check fails, which is when the list has an entry.
    ASSERT_TRUE(popover_.window()->errors().isEmpty()) << popover_.window()->errors().front().toString().toStdString();
    item_.onClick = [this] { popover_.togglePopover(); };
  }
  // Looks up a QML item by its objectName and gives nullptr when there is none of that name and
  // type.
  QQuickItem* find(const char* name) { return popover_.window()->rootObject()->findChild<QQuickItem*>(name); }

  // Members are destroyed in reverse order, so the declarations run from what is used to what uses
  // it. The popover goes before the item, the model and the bus it was given, and the store goes
  // before the bus and the directory its dependencies point to.
  test::TempDir dir_;
  base::EventBus bus_;
  std::unique_ptr<session::SessionStore> store_;
  // Held by the fixture as well as the model, so a test can switch the recording state and watch
  // the button follow.
  std::shared_ptr<session::TranscriptState> transcript_ = std::make_shared<session::TranscriptState>();
  std::unique_ptr<ui::popover::MainViewModel> model_;
  TrayStatusItem item_;
  PopoverWindow popover_{item_, bus_};
  base::ObserverToken token_;
  int opened_ = 0;
  std::vector<std::string> calls_;
};

TEST_F(TrayPopover, TheIconEmbedsIdleAndTogglingOpensAtItAndClosesWithoutPosting) {
  setUpTray();
  EXPECT_EQ(item_.symbolName(), "waveform");
  EXPECT_EQ(item_.trayIcon()->toolTip(), "Mirel");
  EXPECT_FALSE(item_.trayIcon()->icon().isNull());

  popover_.togglePopover();
  // Showing a window under X takes a round trip to the server and window manager, so size, place
  // and focus are read only after it is exposed.
  ASSERT_TRUE(test::spinUntil([&] { return popover_.window()->isExposed(); }));
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(popover_.window()->size(), QSize(500, 500));
  const QRect icon = item_.trayIcon()->geometry();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The expected place is computed from the docked icon and the screen area left free by panels,
  // so the check holds wherever the tray puts the icon.
  EXPECT_EQ(popover_.window()->position(), PopoverWindow::placement(icon, screen));
  EXPECT_TRUE(screen.contains(popover_.window()->geometry()));
  EXPECT_TRUE(test::spinUntil([&] { return popover_.window()->isActive(); })) << "the popover is not key";

  popover_.togglePopover();
  EXPECT_FALSE(popover_.isShown());
  EXPECT_EQ(opened_, 1) << "closing posts nothing";
  test::spinFor(350ms);
  popover_.togglePopover();
  EXPECT_TRUE(popover_.isShown());
  EXPECT_EQ(opened_, 2);
  popover_.togglePopover();
}

// Runs through codes 0 to 5, both ends included.
TEST_F(TrayPopover, StatusImagesExistForAllFiveCodes) {
  setUpTray();
  for (int code = 0; code <= 5; ++code) {
    const auto symbol = statusSymbolName(code);
    item_.setImage(symbol, "Mirel");
    EXPECT_EQ(item_.symbolName(), symbol);
    // A QIcon made from a file name is not null even if the file is missing, so the check renders
    // a 22 x 22 pixmap to prove that the image loads.
    EXPECT_FALSE(QIcon(TrayStatusItem::iconPath(symbol)).pixmap(22, 22).isNull()) << symbol;
  }
}

TEST_F(TrayPopover, LosingActivationClosesThePopover) {
  setUpTray();
  popover_.togglePopover();
  // The popover must hold the activation before another window can take it away; otherwise the
  // close below would not be tested.
  ASSERT_TRUE(test::spinUntil([&] { return popover_.window()->isActive(); }));
  QWindow other;
  other.setGeometry(100, 400, 100, 100);
  other.show();
  other.requestActivate();
  EXPECT_TRUE(test::spinUntil([&] { return !popover_.isShown(); }));
  EXPECT_EQ(opened_, 1);
}

// item_.setUp() is left out on purpose while the view is loaded as usual, so the absent icon is
// what keeps the popover shut.
TEST_F(TrayPopover, WithoutAnIconTheToggleDoesNothing) {
  popover_.setUp(model_.get(), QUrl("qrc:/mirel/ui/popover/MainView.qml"));
  EXPECT_FALSE(item_.hasButton());
  popover_.togglePopover();
  EXPECT_FALSE(popover_.isShown());
  EXPECT_EQ(opened_, 0);
}

TEST_F(TrayPopover, PlaceholderRecordsStopsAndListsTheNewestSessionsAsPlainText) {
  setUpTray();
  store_->createSession(std::string("Standup"), session::AudioSource::microphone);
  store_->createSession(std::string("<b>Retro</b>"), session::AudioSource::microphone);
  popover_.togglePopover();
  ASSERT_TRUE(test::spinUntil([&] { return popover_.window()->isExposed(); }));

  auto* button = find("recordButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->property("text").toString(), "Start Recording");
  // Emits the button's signal directly, without a mouse event, so the result does not depend on
  // pointer position or focus.
  QMetaObject::invokeMethod(button, "clicked");
  transcript_->isListening.set(true);
  // Read with no event processing in between: the label has to change within the set() call
  // itself.
  EXPECT_EQ(button->property("text").toString(), "Stop Recording");
  QMetaObject::invokeMethod(button, "clicked");
  transcript_->isListening.set(false);
  transcript_->isTranscribing.set(true);
  // Listening is off again here, yet the click still counts as a stop because transcription is
  // running. The three clicks cover idle, listening and transcribing, which gives start, stop,
  // stop.
  QMetaObject::invokeMethod(button, "clicked");
  EXPECT_EQ(calls_, (std::vector<std::string>{"start", "stop", "stop"}));

  ASSERT_EQ(model_->sessions().size(), 2);
  // The model has both rows at once, but the list creates its visible items later, so the items
  // are waited for separately.
  ASSERT_TRUE(test::spinUntil([&] {
    return itemsNamed(popover_.window()->rootObject(), "sessionName").size() == 2;
  })) << "list height " << find("sessionList")->height() << " count " << find("sessionList")->property("count").toInt();
  auto names = itemsNamed(popover_.window()->rootObject(), "sessionName");
  // The order in which items are found need not be the order on screen, so they are sorted from
  // top to bottom.
  std::sort(names.begin(), names.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
  EXPECT_EQ(names[0]->property("text").toString(), "<b>Retro</b>") << "newest first";
  EXPECT_EQ(names[0]->property("textFormat").toInt(), 0) << "Text.PlainText";
  EXPECT_EQ(names[1]->property("text").toString(), "Standup");
  EXPECT_NE(find("quitButton"), nullptr);
}

TEST_F(TrayPopover, AHugeSessionNameIsListedShortAndStoredWhole) {
  setUpTray();
  // 17 characters of readable text and 3,145,728 of filler, so the shortened name can be
  // recognised by its start.
  const std::string huge = "Quarterly review " + std::string(3 * 1024 * 1024, 'z');
  const auto created = store_->createSession(huge, session::AudioSource::microphone);
  popover_.togglePopover();
  ASSERT_TRUE(test::spinUntil([&] { return popover_.window()->isExposed(); }));
  ASSERT_TRUE(test::spinUntil([&] { return itemsNamed(popover_.window()->rootObject(), "sessionName").size() == 1; }));
  const QString shown = itemsNamed(popover_.window()->rootObject(), "sessionName")[0]->property("text").toString();
  // The extra one is the ellipsis, U+2026, which takes a single UTF-16 unit in a QString.
  EXPECT_EQ(static_cast<std::size_t>(shown.size()), ui::popover::MainViewModel::kMaxListedNameCharacters + 1);
  EXPECT_TRUE(shown.startsWith("Quarterly review zzz"));
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  // Shortening is for the list only: the store must give back the full name.
  EXPECT_EQ(store_->loadSession(created.id)->name, huge);
}

}  // namespace
}  // namespace mirel::app
