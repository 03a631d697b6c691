/*
 * Ties one window's visibility to the view model and routes its key presses. Showing the window
 * installs this object as its event filter and then reports the appearance; hiding removes the
 * filter before reporting the disappearance. While installed, it translates a press to a
 * NavigationKey, offers it to the model, and leaves to Qt what neither the model nor the Escape
 * rule takes.
 */
#include "ui/popover/popover_keys.h"

#include <QKeyEvent>
#include <QQuickItem>

#include "ui/popover/menu_bar_view_model.h"

namespace mirel::ui::popover {

PopoverKeys::PopoverKeys(MenuBarViewModel& model, QQuickWindow& window, QObject* parent)
    : QObject(parent), model_(model), window_(&window) {
  connect(&window, &QWindow::visibleChanged, this, &PopoverKeys::visibilityChanged);
  // A window that is already showing emits no visibleChanged for it, so the first appearance is
  // reported by hand.
  if (window.isVisible()) visibilityChanged(true);
}

PopoverKeys::~PopoverKeys() {
  // window_ is null if the window was destroyed first; then there is no filter left to remove.
  if (window_ && installed_) window_->removeEventFilter(this);
}

void PopoverKeys::visibilityChanged(bool visible) {
  if (!window_) return;
  if (visible) {
    if (!installed_) window_->installEventFilter(this);
    installed_ = true;
    model_.handleAppear();
  } else {
    if (installed_) window_->removeEventFilter(this);
    installed_ = false;
    model_.handleDisappear();
  }
}

NavigationKey PopoverKeys::keyOf(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return NavigationKey::returnKey;
    case Qt::Key_Space: return NavigationKey::space;
    case Qt::Key_Escape: return NavigationKey::escape;
    case Qt::Key_Left: return NavigationKey::left;
    case Qt::Key_Right: return NavigationKey::right;
    case Qt::Key_Down: return NavigationKey::down;
    case Qt::Key_Up: return NavigationKey::up;
    default: return NavigationKey::other;
  }
}

bool PopoverKeys::textInputFocused(const QQuickWindow& window) {
  const QQuickItem* item = window.activeFocusItem();
  return item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}

bool PopoverKeys::popupOpen(const QQuickWindow& window) {
  // Controls' popups live in the window's overlay while they are open.
  for (const QQuickItem* layer : window.contentItem()->childItems()) {
    if (!layer->inherits("QQuickOverlay")) continue;
    for (const QQuickItem* child : layer->childItems()) {
      if (!child->isVisible()) continue;
      // parent() is the QObject owner; the visual parent of these items is the overlay itself.
      if (child->parent() && child->parent()->inherits("QQuickToolTip")) continue;
      return true;
    }
  }
  return false;
}

bool PopoverKeys::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched == window_) {
    const auto* press = static_cast<QKeyEvent*>(event);
    const NavigationKey key = keyOf(press->key());
    // Read before handleKey(), which may change what is open, so the Escape test below still
    // judges the state at the press.
    const bool popup = popupOpen(*window_);
    if (key != NavigationKey::other && model_.handleKey(key, textInputFocused(*window_), popup)) return true;
    // Escape closes the innermost open thing: an open menu or sheet takes it
    // itself; with none open and nothing for the view to clear, the popover.
    if (key == NavigationKey::escape && !popup) {
      window_->hide();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace mirel::ui::popover
