// The synthesised paste reaches the focused window as Control+v.
#include "platform/input/paste_keystroke.h"

#include <gtest/gtest.h>

#include "x_test_desktop.h"

namespace mirel::platform::input {
namespace {

using namespace std::chrono_literals;

TEST(PasteKeystroke, TheFocusedWindowReceivesControlV) {
  if (!test::XDesktop::open()) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures starts Xvfb)";
  EXPECT_TRUE(xtestAvailable());
  test::FocusedWindow window;
  ASSERT_TRUE(postPasteKeystroke());
  EXPECT_EQ(window.keys(300ms), std::vector<std::string>{"C-v"});
}

TEST(PasteKeystroke, WithoutADisplayNothingIsTrustedOrPosted) {
  EXPECT_FALSE(xtestAvailable(":65000"));
  EXPECT_FALSE(postPasteKeystroke(":65000"));
}

}  // namespace
}  // namespace mirel::platform::input
