// The hot keys through a GlobalShortcuts portal when the bus has one: both
// bound with their preferred triggers, the chords the desktop settled on
// reported for the views, its activations pressing and releasing the keys,
// no X11 grab taken; a portal that refuses leaves the X11 grabs.
#include <gtest/gtest.h>

#include <regex>

#include "app/shell/x11_hotkey_service.h"
#include "portal_standin.h"
#include "qt_test_app.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;

struct Pressed {
  int recording = 0, dictateDown = 0, dictateUp = 0;
};

std::unique_ptr<X11HotkeyService> makeHotkeys(const test::PrivateBus& bus, Pressed& pressed,
                                              std::vector<std::string>& chords) {
  auto hotkeys = std::make_unique<X11HotkeyService>(nullptr, nullptr, bus.address().toStdString());
  hotkeys->chordsInUse = [&chords](const std::string& recording, const std::string& dictate) {
    chords = {recording, dictate};
  };
  hotkeys->setDictationKeys({[&pressed] { ++pressed.dictateDown; }, [&pressed] { ++pressed.dictateUp; }});
  return hotkeys;
}

TEST(GlobalShortcuts, BothKeysAreBoundThroughThePortalAndItsActivationsPressThem) {
  MIREL_REQUIRE_DISPLAY();
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  // The user gave the recording key another trigger in the desktop's settings.
  test::ShortcutsPortalStandIn portal(bus, {"--trigger", "record=Ctrl+Alt+R", "--trigger", "dictate=Super+Alt+Space"});
  ASSERT_TRUE(portal.serving());
  Pressed pressed;
  std::vector<std::string> chords;
  auto hotkeys = makeHotkeys(bus, pressed, chords);
  std::vector<std::int32_t> failures;
  hotkeys->setupHotkeys({[&] { ++pressed.recording; }, [&](std::int32_t s) { failures.push_back(s); }}, true);
  EXPECT_TRUE(hotkeys->usesPortal());
  ASSERT_TRUE(test::spinUntil([&] { return !chords.empty(); }));
  EXPECT_EQ(chords, (std::vector<std::string>{"Ctrl+Alt+R", "Super+Alt+Space"}));
  // One BindShortcuts call with both, in order, each with its preferred trigger and a description.
  const std::string calls = portal.calls();
  static const std::regex bind(
      R"re("call": "org.freedesktop.portal.GlobalShortcuts.BindShortcuts", "args": \[[^\]]*\[\["record", \{"description": "[^"]+", "preferred_trigger": "CTRL\+ALT\+space"\}\], \["dictate", \{"description": "[^"]+", "preferred_trigger": "LOGO\+ALT\+space"\}\]\])re");
  EXPECT_TRUE(std::regex_search(calls, bind)) << calls;
  EXPECT_FALSE(hotkeys->keys().isRecordingHotkeyRegistered()) << "no X11 grab beside the portal";
  EXPECT_FALSE(hotkeys->keys().isDictateHotkeyRegistered());

  portal.activate("record");
  EXPECT_TRUE(test::spinUntil([&] { return pressed.recording == 1; }));
  portal.activate("dictate");
  portal.deactivate("dictate");
  EXPECT_TRUE(test::spinUntil([&] { return pressed.dictateDown == 1 && pressed.dictateUp == 1; }));
  // Dictation switched off: its key is ignored.
  hotkeys->updateDictateHotkey(false);
  portal.activate("dictate");
  portal.activate("record");
  EXPECT_TRUE(test::spinUntil([&] { return pressed.recording == 2; }));
  EXPECT_EQ(pressed.dictateDown, 1);
  EXPECT_TRUE(failures.empty());
}

TEST(GlobalShortcuts, APortalThatRefusesLeavesTheX11Grabs) {
  MIREL_REQUIRE_DISPLAY();
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  test::ShortcutsPortalStandIn portal(bus, {"--refuse", "GlobalShortcuts"});
  ASSERT_TRUE(portal.serving());
  Pressed pressed;
  std::vector<std::string> chords;
  auto hotkeys = makeHotkeys(bus, pressed, chords);
  hotkeys->setupHotkeys({[&] { ++pressed.recording; }, [](std::int32_t) {}}, true);
  ASSERT_TRUE(test::spinUntil([&] { return !chords.empty(); }));
  EXPECT_FALSE(hotkeys->usesPortal());
  EXPECT_EQ(chords, (std::vector<std::string>{"Ctrl+Alt+Space", "Super+Alt+Space"}));
  EXPECT_TRUE(hotkeys->keys().isRecordingHotkeyRegistered());
  EXPECT_TRUE(hotkeys->keys().isDictateHotkeyRegistered());
}

TEST(GlobalShortcuts, WithoutAPortalTheX11GrabsAreTakenAtOnce) {
  MIREL_REQUIRE_DISPLAY();
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  Pressed pressed;
  std::vector<std::string> chords;
  auto hotkeys = makeHotkeys(bus, pressed, chords);
  hotkeys->setupHotkeys({[] {}, [](std::int32_t) {}}, false);
  EXPECT_FALSE(hotkeys->usesPortal());
  EXPECT_TRUE(hotkeys->keys().isRecordingHotkeyRegistered());
  EXPECT_FALSE(hotkeys->keys().isDictateHotkeyRegistered());
  EXPECT_EQ(chords, (std::vector<std::string>{"Ctrl+Alt+Space", "Super+Alt+Space"}));
}

}  // namespace
}  // namespace mirel::app
