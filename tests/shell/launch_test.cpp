// The shell and the application core launched in-process: the delayed
// popover toggle half a second after launch, and what it posts.
#include <gtest/gtest.h>

#include <chrono>

#include "app/shell/desktop_shell.h"
#include "base/settings_store.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;

class ScriptedAlerts : public audio::AlertPresenter {
 public:
  std::size_t present(const audio::AlertRequest& r) override {
    messages.push_back(r.message);
    return 0;
  }
  std::vector<std::string> messages;
};

class ShellLaunch : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    settings_.setString(common::keys::selectedModel, "none");
    settings_.setBool(common::keys::llmEnabled, false);
    session::SessionStore::Dependencies storeDeps;
    storeDeps.sessionsDirectory = [this] { return std::optional(dir_.path() / "sessions"); };
    storeDeps.bus = &bus_;
    store_ = std::make_unique<session::SessionStore>(storeDeps);
    AppDelegate::Dependencies deps;
    deps.settings = &settings_;
    deps.bus = &bus_;
    deps.sessionStore = store_.get();
    deps.alertPresenter = alerts_;
    shell_ = std::make_unique<DesktopShell>(deps);
    token_ = bus_.addObserver(common::Constants::popoverDidOpen, [this](const base::Event&) { ++opened_; });
  }
  void TearDown() override {
    if (!shell_) return;
    shell_->applicationWillTerminate();
    test::spinFor(50ms);
    shell_.reset();
    bus_.removeObserver(token_);
  }
  bool iconEmbedded() {
    auto* icon = shell_->statusItem().trayIcon();
    return icon && !icon->geometry().isEmpty() && icon->geometry().x() > 0;
  }

  test::TempDir dir_;
  base::SettingsStore settings_{std::nullopt};
  base::EventBus bus_;
  std::unique_ptr<session::SessionStore> store_;
  std::shared_ptr<ScriptedAlerts> alerts_ = std::make_shared<ScriptedAlerts>();
  std::unique_ptr<DesktopShell> shell_;
  base::ObserverToken token_;
  int opened_ = 0;
};

TEST_F(ShellLaunch, ThePopoverOpensByItselfHalfASecondAfterLaunchOnce) {
  shell_->applicationDidFinishLaunching();
  EXPECT_TRUE(shell_->statusItem().hasButton());
  EXPECT_EQ(shell_->statusItem().symbolName(), "waveform");
  EXPECT_FALSE(shell_->popover().isShown());
  ASSERT_TRUE(test::spinUntil([&] { return shell_->popover().isShown(); }, 3s));
  test::spinFor(300ms);
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(shell_->popover().window()->size(), QSize(500, 500));
  EXPECT_TRUE(shell_->popover().window()->errors().isEmpty());
  EXPECT_TRUE(alerts_->messages.empty());
  EXPECT_NE(shell_->overlay().window(), nullptr) << "the overlay is pre-created at launch";
  EXPECT_FALSE(shell_->overlay().window()->isVisible());
}

TEST_F(ShellLaunch, AClickInTheFirstHalfSecondIsUndoneByTheDelayedToggle) {
  shell_->applicationDidFinishLaunching();
  // The delayed toggle runs from the event loop, as does the embedding: the
  // click comes once the icon is in the tray, and comes first unless the
  // toggle already ran while the tray took the icon (then the case is moot).
  ASSERT_TRUE(test::spinUntil([&] { return iconEmbedded(); }, 20s)) << "the icon never embedded";
  if (opened_ > 0 || shell_->popover().isShown())
    GTEST_SKIP() << "the delayed toggle ran before the tray had embedded the icon";
  shell_->statusItem().onClick();  // the user's click
  EXPECT_TRUE(shell_->popover().isShown());
  EXPECT_EQ(opened_, 1);
  // However late a loaded machine runs it, the toggle closes the popover;
  // nothing opens it again after that.
  EXPECT_TRUE(test::spinUntil([&] { return !shell_->popover().isShown(); }, 20s)) << "the delayed toggle never ran";
  test::spinFor(1s);
  EXPECT_FALSE(shell_->popover().isShown());
  EXPECT_EQ(opened_, 1) << "the delayed toggle closed it and posted nothing";
}

}  // namespace
}  // namespace mirel::app
