// The Sessions tab in the settings window the shell makes, on the fixture's
// X server: real pointer clicks on "Delete All Sessions" and then on the
// alert's "Delete All" empty the store and the sessions folder.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include "app/shell/settings_window.h"
#include "base/event_bus.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "child_process.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "session/session_store.h"
#include "support/quick_items.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

namespace fs = std::filesystem;
using mirel::test::itemsNamed;

// Puts three sessions on disk under an isolated home, then deletes them through the settings
// window with real pointer clicks. The fixture owns the stores, bus and pool and lends them to the
// window by raw pointer, so the window, a local of the test, goes first. The click helper turns an
// item's position into screen coordinates for xdotool, and the event loop must then be spun before
// the click has an effect. Success is judged twice, by the store's list and by a count of the
// files in the folder.
class SessionsTabDesktop : public testing::Test {
 protected:
  // The skip in the display macro returns from here and gtest then leaves the test body out, so
  // `sessions` may stay null without being used.
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    common::registerDefaultSettings(store);
    session::SessionStore::Dependencies d;
    d.sessionsDirectory = [this] { return std::optional(folder()); };
    d.bus = &bus;
    sessions = std::make_unique<session::SessionStore>(d);
    for (int i = 0; i < 3; ++i) {
      session::Session s;
      s.id = base::Uuid::random();
      s.name = "Session " + std::to_string(i);
      // The times lie an hour apart, which makes "Session 0" the newest.
      s.createdAt = s.updatedAt = std::chrono::system_clock::now() - std::chrono::hours(i);
      s.tags = {"work"};
      sessions->saveSession(s);
    }
    // A second store over the same folder replaces the one that did the saving, so the sessions
    // the test sees have to come from the files.
    sessions = std::make_unique<session::SessionStore>(d);
  }
  fs::path folder() const { return home.dataHome() / "Mirel" / "sessions"; }
  // Clicks the item's centre, mapped from item to scene to screen, because xdotool works in root
  // window coordinates. A null item fails the test but returns from this helper alone.
  void clickAt(SettingsWindow& w, QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPoint at =
        w.window()->mapToGlobal(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    test::runCommand("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
  }
  int sessionFiles() const {
    int n = 0;
    // Adds the bool as 0 or 1. Without an error_code the iterator throws if the folder does not
    // exist.
    for (const auto& entry : fs::directory_iterator(folder())) n += entry.path().string().ends_with(".json.gz");
    return n;
  }

  // The order matters: `store` takes its path from `home`, and `sessions`, declared last, is
  // destroyed before the bus it points to.
  test::IsolatedHome home;
  base::SettingsStore store{home.configHome() / "Mirel/settings.json"};
  base::EventBus bus;
  base::TaskPool pool{2};
  std::unique_ptr<session::SessionStore> sessions;
};

TEST_F(SessionsTabDesktop, DeleteAllSessionsThenDeleteAllEmptiesTheStoreAndTheFolder) {
  ui::settings::SettingsViewModel::Dependencies d;
  d.settings = &store;
  d.bus = &bus;
  d.pool = &pool;
  d.sessionStore = sessions.get();
  SettingsWindow settings(std::move(d));
  settings.openSettingsWindow();
  ASSERT_TRUE(settings.isOpen());
  ASSERT_TRUE(test::spinUntil([&] { return settings.window()->isExposed(); }));
  settings.viewModel()->selectTab("sessions");
  test::spinFor(std::chrono::milliseconds(300));
  ASSERT_EQ(sessionFiles(), 3);

  QQuickItem* content = settings.window()->contentItem();
  QQuickItem* button = itemsNamed(content, "deleteAllButton").value(0);
  ASSERT_NE(button, nullptr);
  // The Danger Zone sits below the fold: scroll it into the window first.
  QQuickItem* flickable = button->parentItem();
  while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
  ASSERT_NE(flickable, nullptr);
  // The end of the content: a content height of 900 in a view of 500 gives 400, and content
  // shorter than the view gives 0 instead of a negative offset.
  flickable->setProperty("contentY", std::max<qreal>(0, flickable->property("contentHeight").toReal() -
                                                             flickable->height()));
  test::spinFor(std::chrono::milliseconds(200));
  clickAt(settings, button);
  ASSERT_TRUE(test::spinUntil([&] { return settings.viewModel()->property("showDeleteConfirmation").toBool(); }));
  test::spinFor(std::chrono::milliseconds(300));  // the alert's opening transition

  QObject* alert = settings.window()->findChild<QObject*>("deleteAllAlert");
  ASSERT_NE(alert, nullptr);
  QQuickItem* alertItem = alert->property("contentItem").value<QQuickItem*>()->parentItem();
  EXPECT_EQ(itemsNamed(alertItem, "alertMessage").value(0)->property("text").toString(),
            "This will permanently delete all 3 sessions. This action cannot be undone.");
  clickAt(settings, itemsNamed(alertItem, "alertConfirm").value(0));
  ASSERT_TRUE(test::spinUntil([&] { return sessions->sessions().empty(); }));
  // Counted with no further wait, so the files must be gone by the time the store's list is empty.
  EXPECT_EQ(sessionFiles(), 0);
  EXPECT_FALSE(settings.viewModel()->property("showDeleteConfirmation").toBool());
  settings.close();
}

}  // namespace
}  // namespace mirel::app
