#pragma once
// Alerts for code below the application layer: the application installs its
// Qt presenter, tests a scripted one. show() puts the alert up and returns at
// once; the answer, the index of the chosen button (0 = first, the default),
// comes later on the main thread. present() waits for the answer.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirel::audio {

struct AlertRequest {
  enum class Style { informational, warning, critical };
  Style style = Style::warning;
  std::string message;          // the bold first line
  std::string informativeText;
  std::vector<std::string> buttons;
  // The answer when the box is closed or Escape pressed; none: the last button.
  std::optional<std::size_t> cancelButton;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // On the main thread.
  virtual std::size_t present(const AlertRequest& request) = 0;
  // On the main thread. Never waits for the user, so any number of alerts can
  // be up at once and nothing that runs meanwhile is held up. Presenters that
  // answer at once (scripted ones) need not override it.
  virtual void show(const AlertRequest& request, std::function<void(std::size_t)> answered = {}) {
    const std::size_t answer = present(request);
    if (answered) answered(answer);
  }
};

}  // namespace mirel::audio
