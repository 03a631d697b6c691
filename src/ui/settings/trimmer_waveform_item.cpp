/*
 * Paints the trimmer's samples as bars in two passes over one path, first dim across the whole
 * width, then bright within the selected span. A new trimmer, changed samples or any appearance
 * property schedules a repaint; the bar geometry is computed afresh in each paint.
 */
#include "ui/settings/trimmer_waveform_item.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "ui/settings/trimmer_waveform_shape.h"

namespace mirel::ui::settings {

TrimmerWaveformItem::TrimmerWaveformItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &TrimmerWaveformItem::appearanceChanged, this, [this] { update(); });
}

void TrimmerWaveformItem::setTrimmer(AudioTrimmerModel* trimmer) {
  if (trimmer_ == trimmer) return;
  // Otherwise the previous trimmer's sample changes would keep repainting this item.
  if (trimmer_) disconnect(trimmer_, nullptr, this, nullptr);
  trimmer_ = trimmer;
  if (trimmer_) connect(trimmer_, &AudioTrimmerModel::samplesChanged, this, [this] { update(); });
  Q_EMIT appearanceChanged();
}

void TrimmerWaveformItem::paint(QPainter* painter) {
  // The guarded pointer turns null when the trimmer is destroyed, and nothing is drawn then.
  if (!trimmer_) return;
  const double w = width(), h = height();
  const auto& samples = trimmer_->samples();
  const auto bars = TrimmerWaveformShape{samples, samples.size()}.bars(w, h);
  if (bars.empty()) return;
  QPainterPath path;
  for (const auto& b : bars) path.addRect(QRectF(b.x, b.y, b.width, b.height));
  QPainterPath box;
  box.addRoundedRect(QRectF(0, 0, w, h), 6, 6);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setClipPath(box);
  QColor dim = color_;
  dim.setAlphaF(static_cast<float>(dimOpacity_));
  painter->fillPath(path, dim);
  const double from = std::clamp(spanStart_, 0.0, 1.0) * w;
  const double to = std::clamp(spanEnd_, 0.0, 1.0) * w;
  if (to > from) {
    // Intersecting keeps the rounded corners, and a bar across the span's edge is bright only
    // inside it. At width 200 a span of 0.25 to 0.5 brightens 50 to 100.
    painter->setClipRect(QRectF(from, 0, to - from, h), Qt::IntersectClip);
    QColor bright = color_;
    bright.setAlphaF(static_cast<float>(brightOpacity_));
    painter->fillPath(path, bright);
  }
}

}  // namespace mirel::ui::settings
