#pragma once
// What the update controller needs of a software updater: two observable
// values and two kinds of check. Observing delivers the current value at
// once and then every change, until the connection is dropped.
#include <functional>

#include "base/signal.h"

namespace mirel::platform::update {

class SoftwareUpdater {
 public:
  virtual ~SoftwareUpdater() = default;
  virtual bool canCheckForUpdates() const = 0;
  virtual base::Connection observeCanCheckForUpdates(std::function<void(bool)> observer) = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  virtual base::Connection observeAutomaticallyChecksForUpdates(std::function<void(bool)> observer) = 0;
  // Starts a check without asking the user.
  virtual void checkForUpdatesInBackground() = 0;
  // A check the user asked for; the updater shows its own progress.
  virtual void checkForUpdates() = 0;
};

}  // namespace mirel::platform::update
