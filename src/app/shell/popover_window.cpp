#include "app/shell/popover_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QGuiApplication>
#include <QQmlContext>
#include <QScreen>
#include <algorithm>

#include "app/shell/tray_status_item.h"
#include "base/logging.h"
#include "common/constants.h"
#include "ui/shared/qml_imports.h"

#include <QtQml/qqmlextensionplugin.h>

// The views' QML modules are static libraries: their plugins are imported here,
// where the popover loads them.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::app {

namespace {
constexpr auto kClickAfterDeactivation = std::chrono::milliseconds(300);
// A press and its release are one click even on a slow, loaded desktop.
constexpr auto kReleaseAfterPress = std::chrono::seconds(2);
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
  ui::shared::addImportPaths(*window_->engine());
  window_->setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue(model)}});
  window_->setSource(source);
  for (const auto& e : window_->errors()) {
    base::Logger("AppDelegate").error("Popover view: %s", e.toString().toStdString());
  }
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  connect(window_.get(), &QWindow::activeChanged, this, [this] {
    // A dialog of the popover (the audio file chooser) takes activation
    // without closing it.
    if (!window_->isActive() && window_->isVisible() && !dialogOpen_ &&
        !isTransientForPopover(QGuiApplication::focusWindow())) {
      const QWindow* focus = QGuiApplication::focusWindow();
      base::Logger("AppDelegate").debug("Popover closed: activation moved to %s",
                                        focus ? focus->title().toStdString() : std::string("another application"));
      window_->hide();
      closedByDeactivation_ = std::chrono::steady_clock::now();
    }
  });
  // Qt counts the popover active while its dialog is: when activation moves
  // on from the dialog to anything but the popover, the popover closes.
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
    const bool fromDialog = dialogFocused_;
    const QPointer<QWindow> dialog = focusedDialog_;
    dialogFocused_ = window_ && isTransientForPopover(focus);
    focusedDialog_ = dialogFocused_ ? focus : nullptr;
    if (!fromDialog || dialogFocused_ || !window_ || focus == window_.get() || !window_->isVisible()) return;
    // A dialog (an alert over the popover) that closed hands activation
    // back; only activation going elsewhere while it stands closes the popover.
    if (!focus && (dialog.isNull() || !dialog->isVisible())) {
      window_->raise();
      window_->requestActivate();
      return;
    }
    base::Logger("AppDelegate").debug("Popover closed: activation moved from its dialog to %s",
                                      focus ? focus->title().toStdString() : std::string("another application"));
    window_->hide();
    closedByDeactivation_ = std::chrono::steady_clock::now();
  });
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
  // The tray icon's own window gets the press before the deactivation that
  // the same click causes; it is known by where the press lands.
  if (event->type() == QEvent::MouseButtonPress && window_ && window_->isVisible() && watched->isWindowType() &&
      watched != window_.get()) {
    const auto* press = static_cast<QMouseEvent*>(event);
    if (statusItem_.trayIcon() && statusItem_.trayIcon()->geometry().contains(press->globalPosition().toPoint()))
      pressedIconWhileShown_ = std::chrono::steady_clock::now();
  }
  return QObject::eventFilter(watched, event);
}

bool PopoverWindow::isTransientForPopover(const QWindow* window) const {
  for (const QWindow* w = window; w; w = w->transientParent())
    if (w->transientParent() == window_.get()) return true;
  return false;
}

void PopoverWindow::setDialogOpen(bool open) {
  if (open == dialogOpen_) return;
  dialogOpen_ = open;
  // Kept above other windows, the popover would cover the dialog it opened
  // (a file chooser, its error alert): it gives that up while one stands.
  if (window_) window_->setFlag(Qt::WindowStaysOnTopHint, !open);
  // Activation comes back to the popover with the dialog's end.
  if (!open && window_ && window_->isVisible()) {
    window_->raise();
    window_->requestActivate();
  }
}

bool PopoverWindow::isShown() const { return window_ && window_->isVisible(); }

QPoint PopoverWindow::placement(const QRect& icon, const QRect& available, int windowHeight) {
  const int height = windowHeight;
  const int iconCentreX = icon.x() + icon.width() / 2;
  const bool iconInUpperHalf = icon.y() + icon.height() / 2 < available.y() + available.height() / 2;
  int x = iconCentreX - width / 2;
  int y = iconInUpperHalf ? icon.bottom() + 1 : icon.top() - height;
  x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - width));
  y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - height));
  return {x, y};
}

void PopoverWindow::place() {
  if (!window_) return;
  if (!statusItem_.trayIcon()) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect available = screen->availableGeometry();
      window_->setPosition(available.x() + (available.width() - width) / 2, available.y());
    }
    return;
  }
  const QRect icon = statusItem_.trayIcon()->geometry();
  QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) window_->setPosition(placement(icon, screen->availableGeometry(), height_));
}

void PopoverWindow::setContentHeight(int contentHeight) {
  const int wanted = std::max(height, contentHeight);
  if (wanted == height_) return;
  height_ = wanted;
  if (!window_) return;
  window_->resize(width, height_);
  place();
}

void PopoverWindow::showPopover() {
  if (!window_) return;
  const bool wasShown = window_->isVisible();
  if (!wasShown) place();
  window_->show();
  window_->raise();
  window_->requestActivate();
  if (!wasShown) bus_.post(common::Constants::popoverDidOpen);
}

void PopoverWindow::togglePopover() {
  if (!statusItem_.hasButton() || !window_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool clickWhileShown = now - pressedIconWhileShown_ < kReleaseAfterPress;
  pressedIconWhileShown_ = {};
  if (window_->isVisible()) {
    window_->hide();
    return;
  }
  if (clickWhileShown || now - closedByDeactivation_ < kClickAfterDeactivation) return;
  place();
  window_->show();
  window_->raise();
  window_->requestActivate();
  bus_.post(common::Constants::popoverDidOpen);
}

}  // namespace mirel::app
