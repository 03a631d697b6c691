#pragma once
// Colours and icons the views share, as the QML singleton `Theme` of
// Mirel.Shared.
#include <QColor>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace mirel::ui::shared {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor background MEMBER background CONSTANT)
  Q_PROPERTY(QColor primaryText MEMBER primaryText CONSTANT)
  Q_PROPERTY(QColor secondaryText MEMBER secondaryText CONSTANT)
  Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
  Q_PROPERTY(QColor red MEMBER red CONSTANT)
  Q_PROPERTY(QColor orange MEMBER orange CONSTANT)
  Q_PROPERTY(QColor divider MEMBER divider CONSTANT)
  Q_PROPERTY(QColor controlBackground MEMBER controlBackground CONSTANT)
  Q_PROPERTY(QColor highlight MEMBER highlight CONSTANT)
  Q_PROPERTY(int margin MEMBER margin CONSTANT)
  Q_PROPERTY(int captionSize MEMBER captionSize CONSTANT)
  Q_PROPERTY(int subheadlineSize MEMBER subheadlineSize CONSTANT)
  Q_PROPERTY(int headlineSize MEMBER headlineSize CONSTANT)

 public:
  explicit Theme(QObject* parent = nullptr);

  // "qrc:" URL of the icon for a symbol name; empty for a name with a '/'.
  Q_INVOKABLE QUrl icon(const QString& symbolName) const;

  const QColor background{0x2b, 0x2b, 0x2e};
  const QColor primaryText{Qt::white};
  const QColor secondaryText{0x8e, 0x8e, 0x93};
  const QColor accent{0x0a, 0x84, 0xff};
  const QColor red{0xff, 0x3b, 0x30};
  const QColor orange{0xff, 0x9f, 0x0a};
  const QColor divider{0x48, 0x48, 0x4a};
  const QColor controlBackground{0x3a, 0x3a, 0x3c};
  const QColor highlight{0x0a, 0x84, 0xff, 0x40};
  const int margin = 12;
  const int captionSize = 11;
  const int subheadlineSize = 12;
  const int headlineSize = 14;
};

}  // namespace mirel::ui::shared
