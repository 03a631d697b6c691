#pragma once
// A symbol's icon drawn in one colour: the icon files are white shapes, and
// the views colour them (red while a toggle is on, a sentiment's colour).
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace mirel::ui::popover {

class SymbolIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString symbol READ symbol WRITE setSymbol NOTIFY symbolChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit SymbolIcon(QQuickItem* parent = nullptr);
  QString symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void symbolChanged();
  void colorChanged();

 private:
  QString symbol_;
  QColor color_{Qt::white};
};

}  // namespace mirel::ui::popover
