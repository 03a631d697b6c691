#pragma once
// Draws a trimmer's sample as TrimmerWaveformShape bars: every bar in
// `color` at `dimOpacity`, and those inside [spanStart, spanEnd] (fractions
// of the width) again at `brightOpacity`, clipped to a 6-pt rounded box.
#include <QColor>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "ui/settings/audio_trimmer_model.h"

namespace mirel::ui::settings {

class TrimmerWaveformItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(mirel::ui::settings::AudioTrimmerModel* trimmer READ trimmer WRITE setTrimmer NOTIFY appearanceChanged)
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY appearanceChanged)
  Q_PROPERTY(double dimOpacity MEMBER dimOpacity_ NOTIFY appearanceChanged)
  Q_PROPERTY(double brightOpacity MEMBER brightOpacity_ NOTIFY appearanceChanged)
  Q_PROPERTY(double spanStart MEMBER spanStart_ NOTIFY appearanceChanged)
  Q_PROPERTY(double spanEnd MEMBER spanEnd_ NOTIFY appearanceChanged)

 public:
  explicit TrimmerWaveformItem(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  AudioTrimmerModel* trimmer() const { return trimmer_; }
  void setTrimmer(AudioTrimmerModel* trimmer);

 Q_SIGNALS:
  void appearanceChanged();

 private:
  QPointer<AudioTrimmerModel> trimmer_;
  QColor color_{0x0a, 0x84, 0xff};
  double dimOpacity_ = 0.15;
  double brightOpacity_ = 0.85;
  double spanStart_ = 0;
  double spanEnd_ = 1;
};

}  // namespace mirel::ui::settings
