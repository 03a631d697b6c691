#include "app/shell/tray_status_item.h"

#include <QIcon>
#include <QPixmap>

#include <algorithm>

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
  tray_->setIcon(QIcon(QPixmap::fromImage(trayImage(symbolName, panelDark_))));
  // The tray shows the description as the tooltip; it is the accessible name.
  tray_->setToolTip(QString::fromUtf8(accessibilityDescription.data(), accessibilityDescription.size()));
}

void TrayStatusItem::setPanelDark(bool dark) {
  if (dark == panelDark_) return;
  panelDark_ = dark;
  if (tray_ && !symbol_.empty()) setImage(symbol_, description_);
}

QImage TrayStatusItem::trayImage(std::string_view symbolName, bool panelDark) {
  QImage image(ui::shared::iconPath(symbolName));
  if (image.isNull() || panelDark) return image;
  image = image.convertToFormat(QImage::Format_ARGB32);
  const QColor ink(0x1d, 0x1d, 0x1f);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = line[x];
      const int r = qRed(c), g = qGreen(c), b = qBlue(c);
      // Light greys are the strokes; colours and dark details stay as drawn.
      if (std::max({r, g, b}) - std::min({r, g, b}) < 24 && std::min({r, g, b}) > 128)
        line[x] = qRgba(ink.red(), ink.green(), ink.blue(), qAlpha(c));
    }
  }
  return image;
}

}  // namespace mirel::app
