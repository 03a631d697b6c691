#pragma once
// The popover's keys: an event filter on its window while it is shown. Each
// press is looked up in the key table with what the window shows at that
// moment (a focused text field, an open popup); a match is consumed. The
// window's showing and hiding are the view model's appearance and
// disappearance. An Escape that nothing else takes hides the window.
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include "ui/popover/keyboard_table.h"

namespace mirel::ui::popover {

class MenuBarViewModel;

class PopoverKeys : public QObject {
  Q_OBJECT
 public:
  PopoverKeys(MenuBarViewModel& model, QQuickWindow& window, QObject* parent = nullptr);
  ~PopoverKeys() override;

  static NavigationKey keyOf(int qtKey);
  // A text field or text editor has the keyboard focus.
  static bool textInputFocused(const QQuickWindow& window);
  // A menu, picker list, sheet or dialog is open (tool tips do not count).
  static bool popupOpen(const QQuickWindow& window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void visibilityChanged(bool visible);

  MenuBarViewModel& model_;
  QPointer<QQuickWindow> window_;
  bool installed_ = false;
};

}  // namespace mirel::ui::popover
