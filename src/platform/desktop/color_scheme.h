#pragma once
// The desktop's colour scheme from the XDG Settings portal
// (org.freedesktop.appearance color-scheme), read once and then followed
// through the portal's SettingChanged signal.
//
//   ColorSchemeWatcher scheme([](ColorScheme s) { ... apply s ... });
//   if (auto now = scheme.current()) ...;  // nullopt: no portal answered
//
// The signal arrives on the GLib main context of the constructing thread
// (Qt's main loop on the main thread). No bus is ever started.
#include <functional>
#include <memory>
#include <optional>

#include "base/logging.h"

namespace mirel::platform::desktop {

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
enum class ColorScheme { noPreference = 0, preferDark = 1, preferLight = 2 };

class ColorSchemeWatcher {
 public:
  using Changed = std::function<void(ColorScheme)>;
  explicit ColorSchemeWatcher(Changed changed);
  ~ColorSchemeWatcher();
  ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
  ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

  // The scheme the portal gave at construction or last signalled; nullopt
  // when no portal answered.
  std::optional<ColorScheme> current() const { return current_; }

 private:
  void read();
  void signalled(unsigned value);

  Changed changed_;
  void* bus_ = nullptr;  // GDBusConnection*
  unsigned subscription_ = 0;
  std::optional<ColorScheme> current_;
  std::shared_ptr<ColorSchemeWatcher*> self_;
  base::Logger log_{"ColorScheme"};
};

}  // namespace mirel::platform::desktop
