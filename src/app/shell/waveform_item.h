#pragma once
// Draws the waveform line of WaveformShape in QML: `levels` in, a 1.5-px
// stroke of `color` out.
#include <QColor>
#include <QList>
#include <QQuickPaintedItem>

namespace mirel::app {

class WaveformItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QList<qreal> levels READ levels WRITE setLevels NOTIFY levelsChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit WaveformItem(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QList<qreal> levels() const { return levels_; }
  void setLevels(const QList<qreal>& levels);
  QColor color() const { return color_; }
  void setColor(const QColor& color);

  // Registers the type for QML as Mirel.Shell 1.0 WaveformItem.
  static void registerType();

 Q_SIGNALS:
  void levelsChanged();
  void colorChanged();

 private:
  QList<qreal> levels_;
  QColor color_;
};

}  // namespace mirel::app
