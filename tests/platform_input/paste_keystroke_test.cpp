// The synthesised paste reaches the focused window with the chord its kind
// of window pastes with: Control+v, Control+Shift+v in the common terminal
// emulators, Shift+Insert in xterm and rxvt; the kind is read from the
// focused window's WM_CLASS (or its parent's).
#include "platform/input/paste_keystroke.h"

#include <gtest/gtest.h>

#include "x_test_desktop.h"

namespace mirel::platform::input {
namespace {

using namespace std::chrono_literals;

// The window takes the focus in its constructor, so it must exist before the keystroke is posted.
// keys() leaves out the press of Control itself, which is why a single entry is expected.
TEST(PasteKeystroke, TheFocusedWindowReceivesControlV) {
  if (!test::XDesktop::open()) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures starts Xvfb)";
  EXPECT_TRUE(xtestAvailable());
  test::FocusedWindow window;
  ASSERT_TRUE(postPasteKeystroke());
  EXPECT_EQ(window.keys(300ms), std::vector<std::string>{"C-v"});
}

// The lists also fix the order of the modifiers. For controlShiftV, Control goes down first and is
// left out by keys(), then Shift arrives with Control held as "C-Shift_L", then the letter as
// "C-S-v".
TEST(PasteKeystroke, EachChordArrivesAsItsKeys) {
  if (!test::XDesktop::open()) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures starts Xvfb)";
  struct Case {
    PasteChord chord;
    std::vector<std::string> keys;
  };
  for (const auto& c : {Case{PasteChord::controlV, {"C-v"}}, Case{PasteChord::controlShiftV, {"C-Shift_L", "C-S-v"}},
                        Case{PasteChord::shiftInsert, {"Shift_L", "S-Insert"}}}) {
    // A new window for each chord keeps the keys of one case out of the next.
    test::FocusedWindow window;
    ASSERT_TRUE(postPasteKeystroke(c.chord));
    EXPECT_EQ(window.keys(300ms), c.keys) << c.keys.back();
  }
}

TEST(PasteKeystroke, TheFocusedWindowsClassIsReadFromItOrItsParent) {
  if (!test::XDesktop::open()) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures starts Xvfb)";
  {
    test::FocusedWindow terminal("xterm", "XTerm");
    const WindowClass w = focusedWindowClass();
    EXPECT_EQ(w.name, "xterm");
    EXPECT_EQ(w.klass, "XTerm");
  }
  {
    // The focus is on a child that has no class of its own, so the names can only come from its
    // parent.
    test::FocusedWindow toolkit("gnome-terminal-server", "Gnome-terminal", /*focusChild=*/true);
    const WindowClass w = focusedWindowClass();
    EXPECT_EQ(w.name, "gnome-terminal-server");
    EXPECT_EQ(w.klass, "Gnome-terminal");
    // The whole path: the class picks the chord the child receives.
    ASSERT_TRUE(postPasteKeystroke(pasteChordFor(w)));
    EXPECT_EQ(toolkit.keys(300ms), (std::vector<std::string>{"C-Shift_L", "C-S-v"}));
  }
  {
    // Without names the window gets no WM_CLASS at all, and the lookup gives two empty strings
    // rather than an error.
    test::FocusedWindow unnamed;
    const WindowClass w = focusedWindowClass();
    EXPECT_TRUE(w.name.empty() && w.klass.empty());
  }
}

// Instance name and class are each enough on their own: an empty name with "Terminator" and
// "st-256color" with an empty class both count as terminals. Anything unrecognised, including a
// window without a class, gets Control+v.
TEST(PasteKeystroke, TerminalsAreToldApartByEitherPartOfTheirClass) {
  struct Case {
    WindowClass window;
    PasteChord chord;
  };
  for (const auto& c : {
           Case{{"xterm", "XTerm"}, PasteChord::shiftInsert},
           Case{{"xterm", "UXTerm"}, PasteChord::shiftInsert},
           Case{{"urxvt", "URxvt"}, PasteChord::shiftInsert},
           Case{{"gnome-terminal-server", "Gnome-terminal"}, PasteChord::controlShiftV},
           Case{{"konsole", "konsole"}, PasteChord::controlShiftV},
           Case{{"xfce4-terminal", "Xfce4-terminal"}, PasteChord::controlShiftV},
           Case{{"Alacritty", "Alacritty"}, PasteChord::controlShiftV},
           Case{{"kitty", "kitty"}, PasteChord::controlShiftV},
           Case{{"", "Terminator"}, PasteChord::controlShiftV},
           Case{{"st-256color", ""}, PasteChord::controlShiftV},
           Case{{"gedit", "Gedit"}, PasteChord::controlV},
           Case{{"Navigator", "firefox-esr"}, PasteChord::controlV},
           // A name that merely contains a terminal's is not one.
           Case{{"xterm-notes", "Notes"}, PasteChord::controlV},
           Case{{"", ""}, PasteChord::controlV},
       }) {
    EXPECT_EQ(pasteChordFor(c.window), c.chord) << c.window.name << " / " << c.window.klass;
  }
  // In xterm, Shift+Insert inserts the primary selection and not the clipboard, so this chord is
  // the one of the three that reports true.
  EXPECT_TRUE(pastesPrimary(PasteChord::shiftInsert));
  EXPECT_FALSE(pastesPrimary(PasteChord::controlShiftV));
  EXPECT_FALSE(pastesPrimary(PasteChord::controlV));
}

// Needs no X server and so has no skip: a display that cannot be opened must end in false or empty
// names. Both overloads are covered, with the chord given and without it.
TEST(PasteKeystroke, WithoutADisplayNothingIsTrustedOrPosted) {
  EXPECT_FALSE(xtestAvailable(":65000"));
  EXPECT_FALSE(postPasteKeystroke(":65000"));
  EXPECT_FALSE(postPasteKeystroke(PasteChord::controlShiftV, ":65000"));
  const WindowClass none = focusedWindowClass(":65000");
  EXPECT_TRUE(none.name.empty() && none.klass.empty());
}

}  // namespace
}  // namespace mirel::platform::input
