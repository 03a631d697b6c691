/*
 * Shows a QML view in a frameless window by the tray icon, and hides it on a second click or when
 * it loses activation. Until setUp() has built the window, togglePopover() does nothing. The
 * activation handler and togglePopover() share a timestamp, so that one tray click doesn't close
 * the window and open it again.
 */
#include "app/popover_window.h"

#include <QGuiApplication>
#include <QQmlContext>
#include <QScreen>
#include <algorithm>

#include "app/tray_status_item.h"
#include "base/logging.h"
#include "common/constants.h"

namespace mirel::app {

namespace {
constexpr auto kClickAfterDeactivation = std::chrono::milliseconds(300);
}

PopoverWindow::PopoverWindow(TrayStatusItem& statusItem, base::EventBus& bus, QObject* parent)
    : QObject(parent), statusItem_(statusItem), bus_(bus) {}

PopoverWindow::~PopoverWindow() = default;

void PopoverWindow::setUp(QObject* model, const QUrl& source) {
  if (window_) return;
  window_ = std::make_unique<QQuickView>();
  window_->setTitle(QStringLiteral("Mirel"));
  window_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window_->setResizeMode(QQuickView::SizeRootObjectToView);
  window_->resize(width, height);
  // Set before setSource(), since the QML looks up mainView while it loads.
  window_->rootContext()->setContextProperty(QStringLiteral("mainView"), model);
  window_->setSource(source);
  for (const auto& e : window_->errors()) {
    base::Logger("AppDelegate").error("Popover view: %s", e.toString().toStdString());
  }
  connect(window_.get(), &QWindow::activeChanged, this, [this] {
    // After a hide by togglePopover() the window is no longer visible here, so no time is stamped
    // and the next click opens it at once.
    if (!window_->isActive() && window_->isVisible()) {
      window_->hide();
      closedByDeactivation_ = std::chrono::steady_clock::now();
    }
  });
}

bool PopoverWindow::isShown() const { return window_ && window_->isVisible(); }

QPoint PopoverWindow::placement(const QRect& icon, const QRect& available) {
  const int iconCentreX = icon.x() + icon.width() / 2;
  const bool iconInUpperHalf = icon.y() + icon.height() / 2 < available.y() + available.height() / 2;
  int x = iconCentreX - width / 2;
  int y = iconInUpperHalf ? icon.bottom() + 1 : icon.top() - height;
  // right() is inclusive, hence the + 1. On a screen narrower than the window max() keeps the
  // upper bound from falling below the lower, which std::clamp requires, and the left edge wins.
  x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - width));
  y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - height));
  return {x, y};
}

void PopoverWindow::togglePopover() {
  if (!statusItem_.hasButton() || !window_) return;
  if (window_->isVisible()) {
    window_->hide();
    return;
  }
  // The click itself may have taken the focus and hidden the window: 100 ms after that it is
  // dropped, 400 ms after it opens the window.
  if (std::chrono::steady_clock::now() - closedByDeactivation_ < kClickAfterDeactivation) return;
  const QRect icon = statusItem_.trayIcon()->geometry();
  QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) window_->setPosition(placement(icon, screen->availableGeometry()));
  window_->show();
  window_->raise();
  window_->requestActivate();
  bus_.post(common::Constants::popoverDidOpen);
}

}  // namespace mirel::app
