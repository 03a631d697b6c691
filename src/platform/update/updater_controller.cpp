#include "platform/update/updater_controller.h"

namespace mirel::platform::update {

UpdaterController::UpdaterController(UpdaterFactory makeUpdater)
    : self_(std::make_shared<UpdaterController*>(this)) {
  if (!makeUpdater || !(updater_ = makeUpdater())) {
    log_.info("Skipping updater init — not running from a valid app bundle");
    return;
  }
  cancellables_.emplace_back(updater_->observeCanCheckForUpdates([this](bool v) { setCanCheck(v); }));
  setAutomatic(updater_->automaticallyChecksForUpdates());
  std::weak_ptr<UpdaterController*> weak = self_;
  cancellables_.emplace_back(updater_->observeAutomaticallyChecksForUpdates([weak](bool v) {
    if (auto self = weak.lock()) (*self)->setAutomatic(v);
  }));
}

UpdaterController::~UpdaterController() {
  self_.reset();
  cancellables_.clear();
}

void UpdaterController::setCanCheck(bool value) {
  if (value == canCheckForUpdates_) return;
  canCheckForUpdates_ = value;
  changed();
}

void UpdaterController::setAutomatic(bool value) {
  if (value == automaticallyChecksForUpdates_) return;
  automaticallyChecksForUpdates_ = value;
  changed();
}

void UpdaterController::setAutomaticallyChecksForUpdates(bool on) {
  setAutomatic(on);
  if (updater_) updater_->setAutomaticallyChecksForUpdates(on);
}

void UpdaterController::checkForUpdates() {
  if (updater_) updater_->checkForUpdates();
}

void UpdaterController::scheduleLaunchCheck() {
  if (didScheduleLaunchCheck_) return;
  if (!automaticallyChecksForUpdates_) return;
  didScheduleLaunchCheck_ = true;
  if (!updater_) return;
  if (updater_->canCheckForUpdates()) {
    updater_->checkForUpdatesInBackground();
    return;
  }
  // Wait for the first moment the updater can check; fire only once.
  std::weak_ptr<UpdaterController*> weak = self_;
  auto fired = std::make_shared<bool>(false);
  cancellables_.emplace_back(updater_->observeCanCheckForUpdates([weak, fired](bool can) {
    if (!can || *fired) return;
    auto self = weak.lock();
    if (!self || !(*self)->updater_) return;
    *fired = true;
    (*self)->updater_->checkForUpdatesInBackground();
  }));
}

}  // namespace mirel::platform::update
