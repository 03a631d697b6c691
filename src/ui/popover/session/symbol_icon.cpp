/*
 * Loads the symbol's icon afresh at each paint, in device pixels, and recolours it before drawing;
 * a setter that gets a new value stores it, schedules a repaint and signals.
 */
#include "ui/popover/session/symbol_icon.h"

#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>

#include "ui/shared/icons.h"

namespace mirel::ui::popover {

SymbolIcon::SymbolIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(14, 14);
  setAntialiasing(true);
}

void SymbolIcon::setSymbol(const QString& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
  Q_EMIT symbolChanged();
}

void SymbolIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  Q_EMIT colorChanged();
}

void SymbolIcon::paint(QPainter* painter) {
  if (symbol_.isEmpty() || width() <= 0 || height() <= 0) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // An item of 14 by 14 at a pixel ratio of 1.5 is read at 21 by 21, so it is not scaled up when
  // drawn; qMax keeps a tiny item from rounding to zero.
  const QSize size(qMax(1, qRound(width() * dpr)), qMax(1, qRound(height() * dpr)));
  QImageReader reader(shared::iconPath(symbol_.toStdString()));
  reader.setScaledSize(size);
  QImage image = reader.read();
  if (image.isNull()) return;  // no icon for the symbol: nothing drawn
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter tint(&image);
  // SourceIn keeps the icon's alpha and takes the colour from the fill, so the shape and its soft
  // edges survive.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  tint.fillRect(image.rect(), color_);
  tint.end();
  painter->drawImage(QRectF(0, 0, width(), height()), image);
}

}  // namespace mirel::ui::popover
