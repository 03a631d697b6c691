#pragma once
// The settings window, made by the shell: a normal top-level Qt Quick
// window over a SettingsViewModel. Opening creates it, or raises and
// activates the open one; either way a tab the popover left pending is
// taken. Closing destroys the window and its view models, so the next
// opening starts again on "general" unless a tab is pending. Main thread.
//
//   SettingsWindow settings(dependencies);
//   settings.openSettingsWindow();
#include <QPointer>
#include <memory>

#include "ui/settings/settings_view_model.h"

class QQmlEngine;
class QQuickWindow;

namespace mirel::app {

class SettingsWindow {
 public:
  explicit SettingsWindow(ui::settings::SettingsViewModel::Dependencies dependencies);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  void openSettingsWindow();
  // Closes and destroys the open window (as the user's close does).
  void close();

  bool isOpen() const { return window_ != nullptr; }
  // Where a window of `size` opens in a screen's free area: centred, with
  // room above for the window manager's title bar, never past the bottom.
  static QPoint placement(const QSize& size, const QRect& available);
  QQuickWindow* window() const { return window_; }
  ui::settings::SettingsViewModel* viewModel() const { return viewModel_; }
  // What the next window is built with; the composition root adds the
  // services the shell does not know.
  ui::settings::SettingsViewModel::Dependencies& dependencies() { return deps_; }

 private:
  void destroyWindow();

  ui::settings::SettingsViewModel::Dependencies deps_;
  std::unique_ptr<QQmlEngine> engine_;
  QPointer<QQuickWindow> window_;
  QPointer<ui::settings::SettingsViewModel> viewModel_;
};

}  // namespace mirel::app
