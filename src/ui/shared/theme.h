#pragma once
// Colours and icons the views share, as the QML singleton `Theme` of
// Mirel.Shared. One light and one dark palette; `Appearance` holds which one
// the desktop asks for, and every Theme (one per QML engine) follows it, so a
// change of the desktop's scheme redraws every open window.
#include <QColor>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <vector>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace mirel::ui::shared {

// Text colours meet 4.5:1 against background and controlBackground; onAccent
// meets it against accent and red, the fills that carry a label.
struct ThemePalette {
  QColor background;
  QColor controlBackground;
  QColor primaryText;
  QColor secondaryText;
  QColor accent;
  QColor onAccent;
  QColor red;
  QColor orange;
  QColor green;
  QColor divider;
  QColor highlight;

  static const ThemePalette& dark();
  static const ThemePalette& light();
  static const ThemePalette& of(bool dark) { return dark ? ThemePalette::dark() : ThemePalette::light(); }
};

// The Qt palette matching a theme, for the controls' own parts (popups,
// tab bars, check boxes, fields) and the widget windows (alerts).
QPalette qtPalette(bool dark);

// The process's scheme. Setting it also sets the application's palette.
class Appearance : public QObject {
  Q_OBJECT
 public:
  static Appearance& shared();
  bool dark() const { return dark_; }
  void setDark(bool dark);
  // The scheme a palette stands for: dark when its window is darker than its text.
  static bool isDarkPalette(const QPalette& palette);
  // Qt Quick windows take their controls' palette from their own palette,
  // not the application's, and a popup (a picker's list, a menu, a sheet)
  // follows neither: every window is given the theme's when it is shown,
  // every popup each time it opens (its item enters the window's overlay),
  // and all of them when the scheme changes.
  // `target` is anything with a Qt Quick `palette` (window, item, popup).
  static void applyTo(QObject* target, bool dark);
  // For a popup: only the colours its view did not set itself (those that
  // are still a default or a theme's), so a sheet's own colours stay.
  void applyToPopup(QObject* popupItem, bool dark) const;

 Q_SIGNALS:
  void darkChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Appearance() = default;
  bool dark_ = true;
  bool applied_ = false;
  void watchOverlays(QObject* quickWindow);
  void watchOverlay(QObject* overlay);
  QPalette platform_;
  std::vector<QPointer<QObject>> overlays_, contents_;
};

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor primaryText READ primaryText NOTIFY changed)
  Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor red READ red NOTIFY changed)
  Q_PROPERTY(QColor orange READ orange NOTIFY changed)
  Q_PROPERTY(QColor green READ green NOTIFY changed)
  Q_PROPERTY(QColor divider READ divider NOTIFY changed)
  Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY changed)
  Q_PROPERTY(QColor highlight READ highlight NOTIFY changed)
  Q_PROPERTY(int margin MEMBER margin CONSTANT)
  Q_PROPERTY(int captionSize MEMBER captionSize CONSTANT)
  Q_PROPERTY(int subheadlineSize MEMBER subheadlineSize CONSTANT)
  Q_PROPERTY(int headlineSize MEMBER headlineSize CONSTANT)

 public:
  explicit Theme(QObject* parent = nullptr);

  // URL of the icon for a symbol name, drawn in the current scheme's
  // colours; empty for a name with a '/'. A binding that passes `Theme.dark`
  // as the second argument is evaluated again when the scheme changes.
  Q_INVOKABLE QUrl icon(const QString& symbolName) const;
  Q_INVOKABLE QUrl icon(const QString& symbolName, bool dark) const;

  bool dark() const { return Appearance::shared().dark(); }
  QColor background() const { return p().background; }
  QColor primaryText() const { return p().primaryText; }
  QColor secondaryText() const { return p().secondaryText; }
  QColor accent() const { return p().accent; }
  QColor onAccent() const { return p().onAccent; }
  QColor red() const { return p().red; }
  QColor orange() const { return p().orange; }
  QColor green() const { return p().green; }
  QColor divider() const { return p().divider; }
  QColor controlBackground() const { return p().controlBackground; }
  QColor highlight() const { return p().highlight; }

  const int margin = 12;
  const int captionSize = 11;
  const int subheadlineSize = 12;
  const int headlineSize = 14;

 Q_SIGNALS:
  void changed();

 private:
  static const ThemePalette& p() { return ThemePalette::of(Appearance::shared().dark()); }
};

}  // namespace mirel::ui::shared
