/*
 * Hands plain text to the caller's clipboard function when one is set, else to the application's
 * clipboard; without a GUI application it does nothing.
 */
#include "ui/popover/session/session_panel_services.h"

#include <QClipboard>
#include <QGuiApplication>

namespace mirel::ui::popover {

void copyPlainText(const SessionPanelServices& services, const QString& text) {
  if (services.setClipboard) {
    services.setClipboard(text);
    return;
  }
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

}  // namespace mirel::ui::popover
