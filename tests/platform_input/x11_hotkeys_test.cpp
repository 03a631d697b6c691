// The global hot keys on the fixture's X server: keys are pressed through
// XTest, as a keyboard would, and the callbacks run on the main queue.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "platform/input/hotkey_manager.h"
#include "x_test_desktop.h"

namespace mirel::platform::input {
namespace {

using namespace std::chrono_literals;
using test::runUntil;

// Keys go in through the connection of `desktop_`, the manager listens on its own, and its
// callbacks reach `events_` or `failures_` when a test runs `queue_`.
class X11Hotkeys : public testing::Test {
 protected:
  void SetUp() override {
    desktop_ = test::XDesktop::open();
    if (!desktop_) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures starts Xvfb)";
    // The queue is shared before the manager exists, so an event cannot arrive while there is no
    // main queue to run it on.
    base::MainQueue::setShared(queue_);
    manager_ = std::make_unique<HotkeyManager>();
    ASSERT_TRUE(manager_->hasDisplay());
    manager_->onKeyDown = [this] { events_.push_back("down"); };
    manager_->onKeyUp = [this] { events_.push_back("up"); };
    manager_->onDictateKeyDown = [this] { events_.push_back("dictateDown"); };
    manager_->onDictateKeyUp = [this] { events_.push_back("dictateUp"); };
    manager_->onRegistrationFailure = [this](std::int32_t s) { failures_.push_back(s); };
    // Adding 1000 tells the two failure callbacks apart in one list: status 10 is stored as 10 for
    // recording and as 1010 for dictation.
    manager_->onDictateRegistrationFailure = [this](std::int32_t s) { failures_.push_back(1000 + s); };
  }
  void TearDown() override {
    // The manager goes before the queue its callbacks run on is withdrawn. `desktop_` is null here
    // when SetUp skipped.
    manager_.reset();
    // Num Lock is state of the server and would outlast this test, changing the modifiers the next
    // one sees.
    if (desktop_ && desktop_->numLockOn()) desktop_->setNumLock(false);
    base::MainQueue::setShared(nullptr);
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void registerBoth() {
    manager_->registerRecordingHotkey(HotkeyManager::kVK_Space, HotkeyManager::optionKey);
    manager_->registerDictateHotkey(HotkeyManager::kVK_Space, HotkeyManager::controlKey);
    ASSERT_TRUE(failures_.empty());
  }
  // Waits until `n` events arrived, then a little longer for strays.
  std::vector<std::string> events(std::size_t n) {
    // The result is not checked: after a time-out the list is simply too short and the caller's
    // comparison reports it. With n = 0 the wait ends at once, leaving the 100 ms for strays.
    runUntil(*queue_, [&] { return events_.size() >= n; });
    std::this_thread::sleep_for(100ms);
    queue_->runPending();
    // Empties the list as it is returned, so the next call sees only later events.
    return std::exchange(events_, {});
  }

  std::shared_ptr<base::ManualMainQueue> queue_ = std::make_shared<base::ManualMainQueue>();
  std::unique_ptr<test::XDesktop> desktop_;
  std::unique_ptr<HotkeyManager> manager_;
  std::vector<std::string> events_;
  std::vector<std::int32_t> failures_;
};

// An X grab matches its modifiers exactly, and Num Lock adds a modifier bit to every key event, so
// a grab of plain Alt+Space would miss the key with Num Lock on. Repeats during a hold must not
// surface as further presses or releases.
TEST_F(X11Hotkeys, HoldingAKeyGivesOnePressAndOneReleaseWithOrWithoutNumLock) {
  registerBoth();
  for (bool numLock : {false, true}) {
    SCOPED_TRACE(numLock ? "NumLock on" : "NumLock off");
    desktop_->setNumLock(numLock);
    // A held key: a second of real hold (server repeat) and explicit repeats.
    desktop_->press("Alt_L");
    desktop_->press("space");
    std::this_thread::sleep_for(1s);
    desktop_->press("space");
    desktop_->press("space");
    desktop_->release("space");
    desktop_->release("Alt_L");
    EXPECT_EQ(events(2), (std::vector<std::string>{"down", "up"}));

    desktop_->press("Control_L");
    desktop_->press("space");
    desktop_->press("space");
    desktop_->release("space");
    desktop_->release("Control_L");
    EXPECT_EQ(events(2), (std::vector<std::string>{"dictateDown", "dictateUp"}));
  }
}

// Once Control is up, the release of Space no longer carries the modifier. Matching it by
// modifiers would lose "dictateUp" and leave the dictation key looking held.
TEST_F(X11Hotkeys, ReleaseIsMatchedByKeyWhenTheModifierIsLiftedFirst) {
  registerBoth();
  desktop_->press("Control_L");
  desktop_->press("space");
  desktop_->release("Control_L");
  desktop_->release("space");
  EXPECT_EQ(events(2), (std::vector<std::string>{"dictateDown", "dictateUp"}));
}

// Alt is held for the second Space as well, but keys() marks only Control and Shift, so it reads
// "S-space". Reaching the window at all shows that the grab for Alt+Space did not take it.
TEST_F(X11Hotkeys, SpaceWithoutTheModifierOrWithAnotherIsNotAHotKey) {
  registerBoth();
  test::FocusedWindow window;
  desktop_->press("space");
  desktop_->release("space");
  desktop_->press("Shift_L");
  desktop_->press("Alt_L");
  desktop_->press("space");
  desktop_->release("space");
  desktop_->release("Alt_L");
  desktop_->release("Shift_L");
  // The last Space arrives with Shift held.
  EXPECT_EQ(window.keys(300ms), (std::vector<std::string>{"space", "Shift_L", "Alt_L", "S-space"}));
  EXPECT_EQ(events(0), std::vector<std::string>{});
}

TEST_F(X11Hotkeys, UnregisteredDictationKeyReachesTheFocusedWindowAndRegisteringGrabsItAgain) {
  registerBoth();
  test::FocusedWindow window;
  auto ctrlSpace = [&] {
    desktop_->press("Control_L");
    desktop_->press("space");
    desktop_->release("space");
    desktop_->release("Control_L");
  };
  // With the grab gone, the same key press has to reach the focused window and cause no event;
  // after registering again, it is the other way round.
  manager_->unregisterDictateHotkey();
  EXPECT_FALSE(manager_->isDictateHotkeyRegistered());
  ctrlSpace();
  EXPECT_EQ(window.keys(300ms), std::vector<std::string>{"C-space"});
  EXPECT_EQ(events(0), std::vector<std::string>{});

  manager_->registerDictateHotkey(HotkeyManager::kVK_Space, HotkeyManager::controlKey);
  EXPECT_TRUE(manager_->isDictateHotkeyRegistered());
  ctrlSpace();
  EXPECT_EQ(events(2), (std::vector<std::string>{"dictateDown", "dictateUp"}));
  // The window may still see Control go down, but keys() drops that press, so an empty list means
  // that Space did not get through.
  EXPECT_EQ(window.keys(100ms), std::vector<std::string>{});
}

// `desktop_` is a separate X client, so its grabs conflict with the manager's. The X server
// answers the second grab of a combination with BadAccess, error code 10, and this arrives as the
// status: 10 for recording, 1000 + 10 for dictation.
TEST_F(X11Hotkeys, ACombinationAnotherClientHoldsFailsWithBadAccess) {
  base::LogCapture cap;
  ASSERT_EQ(desktop_->grabElsewhere("space", X11KeyGrabber::mod1), 0);
  ASSERT_EQ(desktop_->grabElsewhere("space", X11KeyGrabber::control), 0);
  manager_->registerRecordingHotkey(HotkeyManager::kVK_Space, HotkeyManager::optionKey);
  manager_->registerDictateHotkey(HotkeyManager::kVK_Space, HotkeyManager::controlKey);
  EXPECT_EQ(failures_, (std::vector<std::int32_t>{10, 1010}));
  EXPECT_EQ(cap.count("Failed to register recording hotkey with status: 10"), 1);
  EXPECT_EQ(cap.count("Failed to register dictate hotkey with status: 10"), 1);
  EXPECT_FALSE(manager_->isRecordingHotkeyRegistered());
  EXPECT_FALSE(manager_->isDictateHotkeyRegistered());

  // Nothing of the refused grab stays behind: once the other client lets
  // go, the key registers and works.
  desktop_->ungrabElsewhere("space", X11KeyGrabber::mod1);
  // Drops the two expected failures, so that the check below sees only the new attempt.
  failures_.clear();
  manager_->registerRecordingHotkey(HotkeyManager::kVK_Space, HotkeyManager::optionKey);
  EXPECT_TRUE(failures_.empty());
  desktop_->press("Alt_L");
  desktop_->press("space");
  desktop_->release("space");
  desktop_->release("Alt_L");
  EXPECT_EQ(events(2), (std::vector<std::string>{"down", "up"}));
  desktop_->ungrabElsewhere("space", X11KeyGrabber::control);
}

// A second registration of the same combination must neither fail against the first nor double the
// events.
TEST_F(X11Hotkeys, RegisteringTwiceLeavesOneKeyAndDestructionReleasesIt) {
  manager_->registerRecordingHotkey(HotkeyManager::kVK_Space, HotkeyManager::optionKey);
  manager_->registerRecordingHotkey(HotkeyManager::kVK_Space, HotkeyManager::optionKey);
  ASSERT_TRUE(failures_.empty());
  desktop_->press("Alt_L");
  desktop_->press("space");
  desktop_->release("space");
  desktop_->release("Alt_L");
  EXPECT_EQ(events(2), (std::vector<std::string>{"down", "up"}));

  // Destroyed here rather than in TearDown, so that another client can try the combination: 0
  // means the grab was released, 10 would mean it is still held.
  manager_.reset();
  EXPECT_EQ(desktop_->grabElsewhere("space", X11KeyGrabber::mod1), 0) << "the manager still holds Alt+Space";
  desktop_->ungrabElsewhere("space", X11KeyGrabber::mod1);
}

}  // namespace
}  // namespace mirel::platform::input
