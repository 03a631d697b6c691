#pragma once
// The popover: a frameless 500 x 500 Qt Quick window at the tray icon, on the
// side facing the screen centre, kept inside the screen. It closes when it
// loses activation, except to a window transient for it (a dialog it opened);
// togglePopover opens it (activated, posting
// popoverDidOpen) or closes it (posting nothing).
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <chrono>
#include <memory>

#include "app/core/popover_controller.h"
#include "base/event_bus.h"

namespace mirel::app {

class TrayStatusItem;

class PopoverWindow : public QObject, public PopoverController {
  Q_OBJECT
 public:
  static constexpr int width = 500, height = 500;

  PopoverWindow(TrayStatusItem& statusItem, base::EventBus& bus, QObject* parent = nullptr);
  ~PopoverWindow() override;

  // Builds the window around the main view (QML at `source`, given `model`
  // as its required property "viewModel"). Once.
  void setUp(QObject* model, const QUrl& source);
  void togglePopover() override;
  // Opens it (or brings it forward) whether or not a tray icon exists:
  // at the icon, else centred at the top of the primary screen.
  void showPopover() override;
  bool isShown() const;
  // Drops the window before the main view's model goes away.
  void tearDown() { window_.reset(); }
  QQuickView* window() const { return window_.get(); }

  // A sheet taller than the popover grows it (never below 500); the window
  // is placed again for its real height, inside the screen.
  void setContentHeight(int contentHeight);
  int currentHeight() const { return height_; }
  // A native dialog of the popover (one Qt has no window for) is open: the
  // popover stays shown while it has activation, and takes it back after.
  void setDialogOpen(bool open);

  // Where the popover goes for an icon rectangle on a screen's available
  // area, for a window `windowHeight` high.
  static QPoint placement(const QRect& icon, const QRect& available, int windowHeight = height);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TrayStatusItem& statusItem_;
  base::EventBus& bus_;
  std::unique_ptr<QQuickView> window_;
  int height_ = height;
  void place();
  // `window` is a window made transient for the popover (or for one of those).
  bool isTransientForPopover(const QWindow* window) const;
  bool dialogFocused_ = false;
  QPointer<QWindow> focusedDialog_;
  bool dialogOpen_ = false;
  // A click on the icon first deactivates the popover: that click meant "close".
  std::chrono::steady_clock::time_point closedByDeactivation_{};
  // A press on the tray icon while the popover is shown: the toggle that
  // follows on release closes, however late the deactivation came in between.
  std::chrono::steady_clock::time_point pressedIconWhileShown_{};
};

}  // namespace mirel::app
