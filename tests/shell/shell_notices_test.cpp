// The shell's notices: the desktop service's alert fallback and the refused
// dictation key, with a scripted alert presenter and notification service.
#include <gtest/gtest.h>

#include "app/core/desktop_notification_service.h"
#include "app/shell/x11_hotkey_service.h"
#include "base/logging.h"
#include "qt_test_app.h"
#include "support/temp_env.h"
#include "openbox_session.h"
#include "x_grab_elsewhere.h"

namespace mirel::app {
namespace {

// Checks what the user is told when the desktop cannot do its part: no session bus for a
// notification, or a shortcut that another X client already holds. Two recording doubles stand in
// for the alert presenter and the notification service, and the tests read their lists afterwards.
// The order of setup decides the outcome: the environment is changed before the service is made,
// and the rival client takes its keys before the hotkeys are registered.
class ScriptedAlerts : public audio::AlertPresenter {
 public:
  std::size_t present(const audio::AlertRequest& r) override {
    requests.push_back(r);
    return 0;
  }
  std::vector<audio::AlertRequest> requests;
};

// Keeps title and body pairs in call order, so a test can check both the wording and that no extra
// notice came.
class RecordedNotices : public NotificationService {
 public:
  void showNotification(const std::string& title, const std::string& body) override {
    notices.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> notices;
};

TEST(ShellNotices, WithoutABusTheAlertHasTitleBodyAndOKBeforeTheCallReturns) {
  test::TempDir runtime;
  // Clearing the address is not enough, as D-Bus clients may also look for a socket named "bus" in
  // the runtime folder. That folder is therefore an empty one.
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  auto alerts = std::make_shared<ScriptedAlerts>();
  DesktopNotificationService notices(alerts);
  notices.showNotification("Transcription Failed", "Could not transcribe audio: <boom>");
  ASSERT_EQ(alerts->requests.size(), 1u);
  const auto& r = alerts->requests[0];
  EXPECT_EQ(r.message, "Transcription Failed");
  // The angle brackets must come through unescaped, because the alert gets the text as given.
  EXPECT_EQ(r.informativeText, "Could not transcribe audio: <boom>");
  EXPECT_EQ(r.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(r.style, audio::AlertRequest::Style::informational);
}

TEST(ShellNotices, ARefusedDictationKeyGivesItsNoticeAndTheRecordingKeyReportsToTheCore) {
  MIREL_REQUIRE_DISPLAY();
  base::LogCapture cap;
  test::OtherXClient other;
  // Ctrl+Alt+Space and Super+Alt+Space.
  ASSERT_TRUE(other.grab(/*control|mod1*/ (1u << 2) | (1u << 3)));
  // X lets one client hold a given key and modifier combination, so these grabs make the service's
  // own fail. The masks are 4 | 8 = 12 for Control with Mod1 and 64 | 8 = 72 for Mod4 with Mod1.
  ASSERT_TRUE(other.grab(/*mod4|mod1*/ (1u << 6) | (1u << 3)));
  auto notices = std::make_shared<RecordedNotices>();
  X11HotkeyService hotkeys(notices);
  std::vector<std::int32_t> recordingFailures;
  // Two refusals, two routes: the recording key's status goes to the callback, the dictation key's
  // to the notice service. Both are checked at once, so they must be reported before the call
  // returns.
  hotkeys.setupHotkeys({[] {}, [&](std::int32_t s) { recordingFailures.push_back(s); }}, true);
  EXPECT_EQ(recordingFailures, std::vector<std::int32_t>{10});
  ASSERT_EQ(notices->notices.size(), 1u);
  EXPECT_EQ(notices->notices[0].first, "Dictate Hotkey Registration Failed");
  EXPECT_EQ(notices->notices[0].second,
            "Could not register the dictate hotkey (Super+Alt+Space). It may be in use by another application.");
  // No window manager runs on the fixture's display: no holder is named.
  EXPECT_EQ(hotkeys.recordingFailureMessage(),
            "Could not register the global hotkey (Ctrl+Alt+Space). It may be in use by another application.");
  EXPECT_EQ(cap.count("Dictate hotkey registration failed with status: 10"), 1);

  // Dictation switched off and on again registers anew, and now succeeds.
  other.ungrab((1u << 6) | (1u << 3));
  // Switching off first makes the next call a new registration. The rival has let go of this
  // combination, so it succeeds and the notice count stays at one.
  hotkeys.updateDictateHotkey(false);
  hotkeys.updateDictateHotkey(true);
  EXPECT_TRUE(hotkeys.keys().isDictateHotkeyRegistered());
  EXPECT_EQ(notices->notices.size(), 1u);
}

// With a window manager running, a refused key names it as the likely holder.
TEST(ShellNotices, UnderOpenboxARefusedKeyNamesTheWindowManager) {
  MIREL_REQUIRE_DISPLAY();
  // Started before the hotkeys are set up, so there is a window manager to name when the key is
  // refused.
  test::OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << openbox.log();
  test::OtherXClient other;
  ASSERT_TRUE(other.grab(/*control|mod1*/ (1u << 2) | (1u << 3)));
  auto notices = std::make_shared<RecordedNotices>();
  X11HotkeyService hotkeys(notices);
  std::vector<std::int32_t> recordingFailures;
  // With dictation off, the recording key is the one refusal to expect.
  hotkeys.setupHotkeys({[] {}, [&](std::int32_t s) { recordingFailures.push_back(s); }}, false);
  EXPECT_EQ(recordingFailures.size(), 1u);
  EXPECT_EQ(hotkeys.recordingFailureMessage(),
            "Could not register the global hotkey (Ctrl+Alt+Space). It is probably taken by the window manager "
            "(Openbox).");
}

}  // namespace
}  // namespace mirel::app
