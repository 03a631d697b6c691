// The hot-key manager's dispatch and failure reporting, without an X server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "platform/input/hotkey_manager.h"
#include "support/temp_env.h"

namespace mirel::platform::input {
namespace {

// A display that cannot exist: the manager runs without X.
constexpr const char* kNoDisplay = ":65000";

// Turns each callback into a word in `calls`, with the status appended for failures, as in "fail
// -1". The callbacks hold a pointer to this recorder, so it must be alive whenever the manager
// delivers an event.
struct Recorder {
  std::vector<std::string> calls;
  void install(HotkeyManager& m) {
    m.onKeyDown = [this] { calls.push_back("down"); };
    m.onKeyUp = [this] { calls.push_back("up"); };
    m.onDictateKeyDown = [this] { calls.push_back("dictateDown"); };
    m.onDictateKeyUp = [this] { calls.push_back("dictateUp"); };
    m.onRegistrationFailure = [this](std::int32_t s) { calls.push_back("fail " + std::to_string(s)); };
    m.onDictateRegistrationFailure = [this](std::int32_t s) { calls.push_back("dictateFail " + std::to_string(s)); };
  }
};

// Kind 5 is a press and 6 a release; id 1 is the recording key and 2 the dictation key. Another
// kind or id runs no callback, yet the result is still 0, the same as for a handled event.
TEST(HotkeyDispatch, KindAndIdSelectTheCallbackAndEveryEventIsHandled) {
  struct Case {
    std::uint32_t kind, id;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {5, 1, {"down"}},  {6, 1, {"up"}},  {5, 2, {"dictateDown"}}, {6, 2, {"dictateUp"}},
      {5, 3, {}},        {6, 0, {}},      {7, 1, {}},              {1, 2, {}},
  };
  HotkeyManager m(kNoDisplay);
  for (const auto& c : cases) {
    // A new recorder for each case replaces the previous callbacks, so `calls` holds the result of
    // this one event.
    Recorder r;
    r.install(m);
    EXPECT_EQ(m.handleHotKeyEvent(c.kind, c.id), 0);
    EXPECT_EQ(r.calls, c.expected) << "kind " << c.kind << " id " << c.id;
  }
}

// No callback is assigned here, and both events must still return 0.
TEST(HotkeyDispatch, AbsentCallbacksAreSkipped) {
  HotkeyManager m(kNoDisplay);
  EXPECT_EQ(m.handleHotKeyEvent(5, 1), 0);
  EXPECT_EQ(m.handleHotKeyEvent(6, 2), 0);
}

// Both registrations report -1 during the call itself, since no queue is run before the check. The
// order in `calls` shows that each failure went to its own callback.
TEST(HotkeyDispatch, WithoutXEachRegistrationFailsThroughItsOwnCallback) {
  base::LogCapture cap;
  HotkeyManager m(kNoDisplay);
  EXPECT_FALSE(m.hasDisplay());
  Recorder r;
  r.install(m);
  m.registerRecordingHotkey(HotkeyManager::kVK_Space, HotkeyManager::optionKey);
  m.registerDictateHotkey(HotkeyManager::kVK_Space, HotkeyManager::controlKey);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"fail -1", "dictateFail -1"}));
  EXPECT_EQ(cap.count("Failed to register recording hotkey with status: -1"), 1);
  EXPECT_EQ(cap.count("Failed to register dictate hotkey with status: -1"), 1);
  EXPECT_FALSE(m.isRecordingHotkeyRegistered());
  m.unregisterDictateHotkey();  // nothing registered: harmless
}

// Key code 49 becomes 0x20, the X keysym of the space bar, while a code without a mapping gives
// nullopt. Modifiers are translated bit by bit: option with shift gives mod1 with shift, and 0
// stays 0.
TEST(HotkeyKeyMapping, CarbonCodesBecomeX11KeysAndModifiers) {
  EXPECT_EQ(x11KeysymForKeyCode(49), 0x20u);
  EXPECT_EQ(x11KeysymForKeyCode(12), std::nullopt);
  struct Case {
    std::uint32_t carbon;
    unsigned x;
  };
  const Case cases[] = {
      {HotkeyManager::optionKey, X11KeyGrabber::mod1},
      {HotkeyManager::controlKey, X11KeyGrabber::control},
      {HotkeyManager::cmdKey, X11KeyGrabber::mod4},
      {HotkeyManager::shiftKey, X11KeyGrabber::shift},
      {HotkeyManager::optionKey | HotkeyManager::shiftKey, X11KeyGrabber::mod1 | X11KeyGrabber::shift},
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(x11ModifiersFor(c.carbon), c.x) << std::hex << c.carbon;
}

}  // namespace
}  // namespace mirel::platform::input
