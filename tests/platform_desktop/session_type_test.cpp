// Which session the desktop layer believes it runs in: what the session
// manager declares wins, a Wayland display decides otherwise.
#include "platform/desktop/session_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_env.h"

namespace mirel::platform::desktop {
namespace {

TEST(SessionType, TheDeclaredTypeWinsElseAWaylandDisplayDecides) {
  struct Case {
    std::optional<std::string> declared;
    std::optional<std::string> waylandDisplay;
    SessionType expected;
  };
  const Case cases[] = {
      {"wayland", "wayland-0", SessionType::wayland},
      {"wayland", std::nullopt, SessionType::wayland},
      {"x11", "wayland-0", SessionType::x11},  // a nested compositor in an X11 session
      {"x11", std::nullopt, SessionType::x11},
      {"tty", "wayland-0", SessionType::wayland},
      {std::nullopt, "wayland-0", SessionType::wayland},
      {std::nullopt, "", SessionType::x11},
      {std::nullopt, std::nullopt, SessionType::x11},
  };
  for (const auto& c : cases) {
    test::ScopedEnv type("XDG_SESSION_TYPE", c.declared);
    test::ScopedEnv display("WAYLAND_DISPLAY", c.waylandDisplay);
    EXPECT_EQ(sessionType(), c.expected) << c.declared.value_or("(unset)") << " / " << c.waylandDisplay.value_or("(unset)");
  }
  EXPECT_EQ(sessionTypeName(SessionType::wayland), "Wayland");
  EXPECT_EQ(sessionTypeName(SessionType::x11), "X11");
}

}  // namespace
}  // namespace mirel::platform::desktop
