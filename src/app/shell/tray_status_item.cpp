#include "app/shell/tray_status_item.h"

#include <QIcon>

namespace mirel::app {

TrayStatusItem::TrayStatusItem(QObject* parent) : QObject(parent) {}
TrayStatusItem::~TrayStatusItem() = default;

QString TrayStatusItem::iconPath(std::string_view symbolName) {
  return QStringLiteral(":/mirel/icons/%1.png").arg(QString::fromUtf8(symbolName.data(), symbolName.size()));
}

void TrayStatusItem::setUp() {
  if (!tray_ && QSystemTrayIcon::isSystemTrayAvailable()) createIcon();
  if (afterSetUp) afterSetUp();
}

void TrayStatusItem::createIcon() {
  tray_ = std::make_unique<QSystemTrayIcon>();
  setImage(statusSymbolName(static_cast<int>(StatusIcon::idle)), "Mirel");
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && onClick) onClick();
  });
  tray_->show();
}

void TrayStatusItem::setImage(std::string_view symbolName, std::string_view accessibilityDescription) {
  if (!tray_) return;
  symbol_ = std::string(symbolName);
  tray_->setIcon(QIcon(iconPath(symbolName)));
  // The tray shows the description as the tooltip; it is the accessible name.
  tray_->setToolTip(QString::fromUtf8(accessibilityDescription.data(), accessibilityDescription.size()));
}

}  // namespace mirel::app
