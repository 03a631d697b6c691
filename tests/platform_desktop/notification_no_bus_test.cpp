// Without a session bus every notice is an alert, shown before the call
// returns, and no bus is started on the way.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "base/logging.h"
#include "platform/desktop/notification_service.h"
#include "support/temp_env.h"

namespace mirel::platform::desktop {
namespace {

TEST(NotificationsWithoutBus, EveryNoticeIsASynchronousAlert) {
  test::TempDir runtime;  // no "bus" socket in it
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  base::LogCapture cap;
  std::vector<std::pair<std::string, std::string>> alerts;
  NotificationService notices([&](const std::string& t, const std::string& b) { alerts.emplace_back(t, b); });
  EXPECT_FALSE(notices.hasBus());
  EXPECT_EQ(cap.count("Running without proper bundle - notifications will use alerts"), 1);

  notices.showNotification("No Speech Detected", "Try <b>louder</b>");
  ASSERT_EQ(alerts.size(), 1u);  // no main queue exists: it ran inside the call
  EXPECT_EQ(alerts[0], std::make_pair(std::string("No Speech Detected"), std::string("Try <b>louder</b>")));
  notices.showNotification("No Speech Detected", "Try <b>louder</b>");
  EXPECT_EQ(alerts.size(), 2u);
  EXPECT_EQ(cap.count("Using alert fallback for notification: No Speech Detected"), 2);
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
}

TEST(NotificationMarkup, BodiesAreEscapedForMarkupServers) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"<b>x</b> & y", "&lt;b&gt;x&lt;/b&gt; &amp; y"},
      {"<img src=\"file:///etc/x\"/>", "&lt;img src=&quot;file:///etc/x&quot;/&gt;"},
      {"it's", "it&apos;s"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(escapeNotificationMarkup(in), out) << in;
}

}  // namespace
}  // namespace mirel::platform::desktop
