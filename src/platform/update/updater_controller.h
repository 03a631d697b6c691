#pragma once
// The one point of contact with a software updater. Packages installed by the
// system's package manager are updated by it, so the application makes this
// controller without an updater: it logs that it skips, keeps both flags
// false and never checks. Given an updater, it mirrors its two values and
// starts at most one background check after launch.
//
//   UpdaterController inert;                                  // the application
//   UpdaterController driven([] { return std::make_unique<MyUpdater>(); });
//   driven.scheduleLaunchCheck();
// Main thread only.
#include <functional>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/signal.h"
#include "platform/update/software_updater.h"

namespace mirel::platform::update {

class UpdaterController {
 public:
  using UpdaterFactory = std::function<std::unique_ptr<SoftwareUpdater>()>;

  // An empty factory: no updater (the application's case).
  explicit UpdaterController(UpdaterFactory makeUpdater = {});
  ~UpdaterController();
  UpdaterController(const UpdaterController&) = delete;
  UpdaterController& operator=(const UpdaterController&) = delete;

  void scheduleLaunchCheck();
  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_; }
  // The settings toggle: the flag, and the updater's preference when present.
  void setAutomaticallyChecksForUpdates(bool on);
  // The settings button: a user-initiated check when an updater exists.
  void checkForUpdates();
  bool hasUpdater() const { return updater_ != nullptr; }

  // Either flag changed.
  base::Signal<> changed;

 private:
  void setCanCheck(bool value);
  void setAutomatic(bool value);

  std::unique_ptr<SoftwareUpdater> updater_;
  base::Logger log_{"UpdaterController"};
  std::vector<base::ScopedConnection> cancellables_;
  bool didScheduleLaunchCheck_ = false;
  bool canCheckForUpdates_ = false;
  bool automaticallyChecksForUpdates_ = false;
  std::shared_ptr<UpdaterController*> self_;
};

}  // namespace mirel::platform::update
