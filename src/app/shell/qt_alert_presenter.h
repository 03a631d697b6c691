#pragma once
// Alerts as QMessageBox. present() runs a nested event loop until the user
// answers; show() leaves the box up without one and answers from its signal.
#include "audio/alert_presenter.h"

namespace mirel::app {

class QtAlertPresenter : public audio::AlertPresenter {
 public:
  std::size_t present(const audio::AlertRequest& request) override;
  void show(const audio::AlertRequest& request, std::function<void(std::size_t)> answered = {}) override;
};

}  // namespace mirel::app
