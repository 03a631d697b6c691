/*
 * Drives the updater controller through a fake updater whose readiness and preference the tests
 * change by hand, and checks when a launch check, a user check or a preference write gets through
 * to it. The controller is built from a factory that hands it the fake, while the test keeps a raw
 * pointer to push changes in and a shared log to read the calls back. The fake raises its signals
 * inside the setter calls, so expectations can follow straight after them without any waiting.
 */
#include "platform/update/updater_controller.h"

#include <gtest/gtest.h>

#include "base/logging.h"

namespace mirel::platform::update {
namespace {

class FakeUpdater : public SoftwareUpdater {
 public:
  // Held through a shared pointer by both the test and the fake, so the counts can be read whoever
  // owns the fake.
  struct Log {
    int backgroundChecks = 0;
    int userChecks = 0;
    std::vector<bool> preferenceWrites;
  };
  FakeUpdater(std::shared_ptr<Log> log, bool canCheck, bool automatic)
      : log_(std::move(log)), canCheck_(canCheck), automatic_(automatic) {}

  bool canCheckForUpdates() const override { return canCheck_; }
  base::Connection observeCanCheckForUpdates(std::function<void(bool)> o) override {
    // The observer hears the current value before any change, so a controller made on a ready
    // updater knows it at once. This call has to precede the move on the next line.
    o(canCheck_);
    return canCheckChanged_.connect(std::move(o));
  }
  bool automaticallyChecksForUpdates() const override { return automatic_; }
  void setAutomaticallyChecksForUpdates(bool on) override {
    // Logged even when the value is unchanged, so a write made in answer to the echo below would
    // show up as a second entry.
    log_->preferenceWrites.push_back(on);
    automatic_ = on;
    automaticChanged_(on);
  }
  base::Connection observeAutomaticallyChecksForUpdates(std::function<void(bool)> o) override {
    o(automatic_);
    return automaticChanged_.connect(std::move(o));
  }
  void checkForUpdatesInBackground() override { ++log_->backgroundChecks; }
  void checkForUpdates() override { ++log_->userChecks; }

  void setCanCheck(bool v) {
    canCheck_ = v;
    canCheckChanged_(v);
  }

 private:
  std::shared_ptr<Log> log_;
  bool canCheck_, automatic_;
  base::Signal<bool> canCheckChanged_, automaticChanged_;
};

struct Driven {
  std::shared_ptr<FakeUpdater::Log> log = std::make_shared<FakeUpdater::Log>();
  FakeUpdater* updater = nullptr;
  std::unique_ptr<UpdaterController> controller;
  Driven(bool canCheck, bool automatic) {
    // The lambda captures this constructor's parameters by reference, so the controller has to
    // call it before the constructor returns.
    controller = std::make_unique<UpdaterController>([&] {
      auto u = std::make_unique<FakeUpdater>(log, canCheck, automatic);
      updater = u.get();
      return u;
    });
  }
};

TEST(UpdaterController, WithoutAnUpdaterItSkipsAndStaysInert) {
  base::LogCapture cap;
  UpdaterController inert;
  EXPECT_EQ(cap.count("Skipping updater init — not running from a valid app bundle"), 1);
  EXPECT_FALSE(inert.hasUpdater());
  EXPECT_FALSE(inert.canCheckForUpdates());
  EXPECT_FALSE(inert.automaticallyChecksForUpdates());
  inert.scheduleLaunchCheck();
  inert.checkForUpdates();
  // The toggle only moves the flag.
  inert.setAutomaticallyChecksForUpdates(true);
  EXPECT_TRUE(inert.automaticallyChecksForUpdates());
  // Scheduled again with the flag now true, the case in which a check would be due if there were
  // an updater.
  inert.scheduleLaunchCheck();
  EXPECT_FALSE(inert.canCheckForUpdates());
}

TEST(UpdaterController, LaunchCheckFollowsTheAutomaticFlagAndTheUpdatersReadiness) {
  struct Case {
    const char* name;
    bool automatic, canCheckAtLaunch;
    int checksAtLaunch, checksAfterReady;
  };
  const Case cases[] = {
      {"automatic checks off", false, true, 0, 0},
      {"on and able", true, true, 1, 1},
      {"on, not yet able", true, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driven d(c.canCheckAtLaunch, c.automatic);
    EXPECT_EQ(d.controller->automaticallyChecksForUpdates(), c.automatic);
    EXPECT_EQ(d.controller->canCheckForUpdates(), c.canCheckAtLaunch);
    d.controller->scheduleLaunchCheck();
    d.controller->scheduleLaunchCheck();  // a second call does nothing
    EXPECT_EQ(d.log->backgroundChecks, c.checksAtLaunch);
    // Readiness comes twice on purpose. In the last case the first rise takes the count from 0 to
    // 1, and the second must not take it to 2.
    d.updater->setCanCheck(false);
    d.updater->setCanCheck(true);
    d.updater->setCanCheck(false);
    d.updater->setCanCheck(true);
    EXPECT_EQ(d.log->backgroundChecks, c.checksAfterReady);
    EXPECT_EQ(d.log->userChecks, 0);
  }
}

TEST(UpdaterController, TurningAutomaticChecksOnLaterStartsNoLaunchCheck) {
  Driven d(true, false);
  d.controller->scheduleLaunchCheck();
  d.controller->setAutomaticallyChecksForUpdates(true);
  // A launch check left pending by the call made while the flag was off would fire on this rise.
  d.updater->setCanCheck(false);
  d.updater->setCanCheck(true);
  EXPECT_EQ(d.log->backgroundChecks, 0);
}

TEST(UpdaterController, TheToggleWritesTheUpdaterAndItsEchoChangesNothing) {
  Driven d(true, false);
  int changes = 0;
  base::ScopedConnection c = d.controller->changed.connect([&] { ++changes; });
  d.controller->setAutomaticallyChecksForUpdates(true);
  // The fake echoes true back through its signal. One write and one change show that the
  // controller takes the echo as nothing new.
  EXPECT_EQ(d.log->preferenceWrites, std::vector<bool>{true});
  EXPECT_TRUE(d.controller->automaticallyChecksForUpdates());
  EXPECT_EQ(changes, 1);
  d.controller->checkForUpdates();
  EXPECT_EQ(d.log->userChecks, 1);
}

}  // namespace
}  // namespace mirel::platform::update
