#pragma once
// Modal alerts for code below the application layer: the application installs
// its Qt presenter, tests a scripted one. present() returns only after the
// user answered, with the index of the chosen button (0 = first, the default).
#include <cstddef>
#include <string>
#include <vector>

namespace mirel::audio {

struct AlertRequest {
  enum class Style { informational, warning, critical };
  Style style = Style::warning;
  std::string message;          // the bold first line
  std::string informativeText;
  std::vector<std::string> buttons;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // On the main thread.
  virtual std::size_t present(const AlertRequest& request) = 0;
};

}  // namespace mirel::audio
