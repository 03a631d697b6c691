#pragma once
// Modal alerts as QMessageBox. The nested event loop keeps the main queue
// running while the alert waits for the user.
#include "audio/alert_presenter.h"

namespace mirel::app {

class QtAlertPresenter : public audio::AlertPresenter {
 public:
  std::size_t present(const audio::AlertRequest& request) override;
};

}  // namespace mirel::app
