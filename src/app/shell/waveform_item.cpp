/*
 * Paints a list of levels as one stroked polyline for QML. The setters store their value, emit the
 * change signal and ask for a repaint, and the next paint computes the points afresh from the
 * stored levels and the item's current size, so nothing derived is cached.
 */
#include "app/shell/waveform_item.h"

#include <QPainter>
#include <QPainterPath>
#include <QtQml>

#include "app/shell/waveform_shape.h"

namespace mirel::app {

WaveformItem::WaveformItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void WaveformItem::registerType() {
  static bool done = false;
  if (done) return;
  done = true;
  qmlRegisterType<WaveformItem>("Mirel.Shell", 1, 0, "WaveformItem");
}

void WaveformItem::setLevels(const QList<qreal>& levels) {
  levels_ = levels;
  Q_EMIT levelsChanged();
  update();
}

void WaveformItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  Q_EMIT colorChanged();
  update();
}

void WaveformItem::paint(QPainter* painter) {
  std::vector<float> levels(levels_.begin(), levels_.end());
  const auto points = waveformPoints(levels, width(), height());
  QPainterPath path;
  // front() relies on waveformPoints returning two points even for an empty level list.
  path.moveTo(points.front().x, points.front().y);
  for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i].x, points[i].y);
  QPen pen(color_, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  painter->setPen(pen);
  painter->drawPath(path);
}

}  // namespace mirel::app
