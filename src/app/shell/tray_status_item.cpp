#include "app/shell/tray_status_item.h"

#include <QIcon>

#include "ui/shared/icons.h"

namespace mirel::app {

namespace {
// Qt answers isSystemTrayAvailable from the X selection or the
// StatusNotifierWatcher on the bus; neither tells when it changes.
constexpr int kTrayHostPollMs = 500;
}  // namespace

TrayStatusItem::TrayStatusItem(QObject* parent) : QObject(parent) {
  trayHostWatch_.setInterval(kTrayHostPollMs);
  connect(&trayHostWatch_, &QTimer::timeout, this, [this] { lookForTrayHost(); });
}
TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setUp() {
  if (!tray_ && QSystemTrayIcon::isSystemTrayAvailable()) createIcon();
  if (!tray_) trayHostWatch_.start();
  if (afterSetUp) afterSetUp();
}

void TrayStatusItem::lookForTrayHost() {
  if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayHostWatch_.stop();
  createIcon();
}

void TrayStatusItem::createIcon() {
  tray_ = std::make_unique<QSystemTrayIcon>();
  // A status set before the tray host came is kept.
  setImage(symbol_.empty() ? statusSymbolName(static_cast<int>(StatusIcon::idle)) : symbol_, description_);
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && onClick) onClick();
  });
  tray_->show();
}

void TrayStatusItem::setImage(std::string_view symbolName, std::string_view accessibilityDescription) {
  symbol_ = std::string(symbolName);
  description_ = std::string(accessibilityDescription);
  if (!tray_) return;
  tray_->setIcon(QIcon(ui::shared::iconPath(symbolName)));
  // The tray shows the description as the tooltip; it is the accessible name.
  tray_->setToolTip(QString::fromUtf8(accessibilityDescription.data(), accessibilityDescription.size()));
}

}  // namespace mirel::app
