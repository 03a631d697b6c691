#include "ui/shared/theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQmlProperty>
#include <QQuickItem>
#include <QWindow>
#include <functional>

#include "ui/shared/icons.h"

namespace mirel::ui::shared {

const ThemePalette& ThemePalette::dark() {
  static const ThemePalette p{
      .background = QColor(0x2b, 0x2b, 0x2e),
      .controlBackground = QColor(0x3a, 0x3a, 0x3c),
      .primaryText = QColor(0xff, 0xff, 0xff),
      .secondaryText = QColor(0xb8, 0xb8, 0xbd),
      .accent = QColor(0x7a, 0xbc, 0xff),
      .onAccent = QColor(0x1c, 0x1c, 0x1e),
      .red = QColor(0xff, 0x90, 0x80),
      .orange = QColor(0xff, 0x9f, 0x0a),
      .green = QColor(0x30, 0xd1, 0x58),
      .divider = QColor(0x48, 0x48, 0x4a),
      .highlight = QColor(0x7a, 0xbc, 0xff, 0x40),
  };
  return p;
}

const ThemePalette& ThemePalette::light() {
  static const ThemePalette p{
      .background = QColor(0xf5, 0xf5, 0xf7),
      .controlBackground = QColor(0xff, 0xff, 0xff),
      .primaryText = QColor(0x1d, 0x1d, 0x1f),
      .secondaryText = QColor(0x57, 0x57, 0x5b),
      .accent = QColor(0x00, 0x4f, 0xb8),
      .onAccent = QColor(0xff, 0xff, 0xff),
      .red = QColor(0xc0, 0x00, 0x12),
      .orange = QColor(0x9c, 0x46, 0x00),
      .green = QColor(0x14, 0x6c, 0x2d),
      .divider = QColor(0xd1, 0xd1, 0xd6),
      .highlight = QColor(0x00, 0x4f, 0xb8, 0x33),
  };
  return p;
}

QPalette qtPalette(bool dark) {
  const ThemePalette& t = ThemePalette::of(dark);
  QPalette p;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, t.background);
    p.setColor(group, QPalette::WindowText, t.primaryText);
    p.setColor(group, QPalette::Base, t.controlBackground);
    p.setColor(group, QPalette::AlternateBase, t.background);
    p.setColor(group, QPalette::Text, t.primaryText);
    p.setColor(group, QPalette::Button, t.controlBackground);
    p.setColor(group, QPalette::ButtonText, t.primaryText);
    p.setColor(group, QPalette::BrightText, t.onAccent);
    p.setColor(group, QPalette::Highlight, t.accent);
    p.setColor(group, QPalette::HighlightedText, t.onAccent);
    p.setColor(group, QPalette::ToolTipBase, t.controlBackground);
    p.setColor(group, QPalette::ToolTipText, t.primaryText);
    p.setColor(group, QPalette::PlaceholderText, t.secondaryText);
    p.setColor(group, QPalette::Link, t.accent);
    p.setColor(group, QPalette::LinkVisited, t.accent);
    p.setColor(group, QPalette::Light, dark ? t.divider.lighter(130) : QColor(Qt::white));
    p.setColor(group, QPalette::Midlight, dark ? t.divider : QColor(0xe5, 0xe5, 0xea));
    p.setColor(group, QPalette::Mid, t.divider);
    p.setColor(group, QPalette::Dark, dark ? QColor(0x1c, 0x1c, 0x1e) : QColor(0xa1, 0xa1, 0xa6));
    p.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
  }
  // Disabled text stays readable, only quieter.
  p.setColor(QPalette::Disabled, QPalette::WindowText, t.secondaryText);
  p.setColor(QPalette::Disabled, QPalette::Text, t.secondaryText);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, t.secondaryText);
  return p;
}

Appearance& Appearance::shared() {
  static auto* instance = [] {
    auto* made = new Appearance;
    // The platform's own palette, before the theme replaces it: a popup's
    // colour still equal to it was never set by its view.
    made->platform_ = QGuiApplication::palette();
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(made);
    return made;
  }();
  return *instance;
}

namespace {

constexpr std::pair<const char*, QPalette::ColorRole> kRoles[] = {
    {"window", QPalette::Window},         {"windowText", QPalette::WindowText},
    {"base", QPalette::Base},             {"alternateBase", QPalette::AlternateBase},
    {"text", QPalette::Text},             {"button", QPalette::Button},
    {"buttonText", QPalette::ButtonText}, {"brightText", QPalette::BrightText},
    {"highlight", QPalette::Highlight},   {"highlightedText", QPalette::HighlightedText},
    {"toolTipBase", QPalette::ToolTipBase}, {"toolTipText", QPalette::ToolTipText},
    {"placeholderText", QPalette::PlaceholderText}, {"link", QPalette::Link},
    {"linkVisited", QPalette::LinkVisited}, {"light", QPalette::Light},
    {"midlight", QPalette::Midlight},     {"mid", QPalette::Mid},
    {"dark", QPalette::Dark},             {"shadow", QPalette::Shadow},
};
constexpr std::pair<const char*, QPalette::ColorGroup> kGroups[] = {
    {"active", QPalette::Active}, {"inactive", QPalette::Inactive}, {"disabled", QPalette::Disabled}};

// Sets each colour `keep` lets through on a Qt Quick palette's groups.
template <class Keep>
void setColours(QObject* target, const QPalette& p, Keep keep) {
  auto* quickPalette = qvariant_cast<QObject*>(target->property("palette"));
  if (!quickPalette) return;
  for (const auto& [groupName, group] : kGroups) {
    auto* colours = qvariant_cast<QObject*>(quickPalette->property(groupName));
    if (!colours) continue;
    for (const auto& [name, role] : kRoles) {
      if (keep(qvariant_cast<QColor>(colours->property(name)), group, role)) colours->setProperty(name, p.color(group, role));
    }
  }
}

// Qt Quick's own file and folder dialogs (the non-native ones, in the Basic
// style) draw a chosen row's text in highlightedText over a faint tint of
// highlight, and their path bar white whatever the scheme, its separators in
// the button colour: an item inside one is told by the path bar in its popup.
bool holdsPathBar(QQuickItem* item) {
  if (item->inherits("QQuickFolderBreadcrumbBar")) return true;
  for (QQuickItem* child : item->childItems())
    if (holdsPathBar(child)) return true;
  return false;
}

bool insideQuickFileDialog(QObject* target) {
  for (auto* item = qobject_cast<QQuickItem*>(target); item; item = item->parentItem())
    if (item->inherits("QQuickPopupItem")) return holdsPathBar(item);
  return false;
}

// The theme's palette with a chosen row's text in the text colour, which the
// faint tint behind it leaves readable.
QPalette fileDialogPalette(bool dark) {
  QPalette p = qtPalette(dark);
  for (const auto& [groupName, group] : kGroups) p.setColor(group, QPalette::HighlightedText, p.color(group, QPalette::Text));
  return p;
}

// The path bar on the fields' colour, its separators in the secondary text's
// and its up button's arrow (grey as drawn) in the text's. The button shows
// no text, so a screen reader had no name for it: it gets one, not drawn.
void themePathBars(QQuickItem* item, bool dark) {
  if (item->inherits("QQuickFolderBreadcrumbBar")) {
    const ThemePalette& t = ThemePalette::of(dark);
    if (auto* quickPalette = qvariant_cast<QObject*>(item->property("palette")))
      quickPalette->setProperty("button", t.secondaryText);
    if (auto* background = item->property("background").value<QQuickItem*>()) {
      background->setProperty("color", t.controlBackground);
      if (auto* border = background->property("border").value<QObject*>()) border->setProperty("color", t.divider);
    }
    if (auto* up = item->property("upButton").value<QQuickItem*>()) {
      QQmlProperty(up, QStringLiteral("icon.color")).write(t.primaryText);
      if (up->property("text").toString().isEmpty()) {
        up->setProperty("display", 0);  // AbstractButton.IconOnly
        up->setProperty("text", QStringLiteral("Parent Folder"));
      }
    }
  }
  for (QQuickItem* child : item->childItems()) themePathBars(child, dark);
}

}  // namespace

void Appearance::applyTo(QObject* target, bool dark) {
  auto* quickPalette = qvariant_cast<QObject*>(target->property("palette"));
  if (!quickPalette) return;
  // Each set redraws the window's items: a colour the same in every group
  // is set once for all three.
  const QPalette p = qtPalette(dark);
  for (const auto& [name, role] : kRoles) {
    const QColor active = p.color(QPalette::Active, role);
    if (p.color(QPalette::Inactive, role) == active && p.color(QPalette::Disabled, role) == active) {
      quickPalette->setProperty(name, active);
      continue;
    }
    for (const auto& [groupName, group] : kGroups) {
      if (auto* colours = qvariant_cast<QObject*>(quickPalette->property(groupName)))
        colours->setProperty(name, p.color(group, role));
    }
  }
}

void Appearance::applyToPopup(QObject* popupItem, bool dark) const {
  const QPalette darkPalette = qtPalette(true), lightPalette = qtPalette(false);
  const QPalette darkDialog = fileDialogPalette(true), lightDialog = fileDialogPalette(false);
  const bool fileDialog = insideQuickFileDialog(popupItem);
  setColours(popupItem, fileDialog ? fileDialogPalette(dark) : qtPalette(dark),
             [&](const QColor& now, QPalette::ColorGroup group, QPalette::ColorRole role) {
               return now == platform_.color(group, role) || now == darkPalette.color(group, role) ||
                      now == lightPalette.color(group, role) || now == darkDialog.color(group, role) ||
                      now == lightDialog.color(group, role);
             });
  if (fileDialog) themePathBars(static_cast<QQuickItem*>(popupItem), dark);
}

void Appearance::watchOverlays(QObject* quickWindow) {
  auto* content = quickWindow->property("contentItem").value<QQuickItem*>();
  if (!content) return;
  const auto scan = [this, content] {
    for (QQuickItem* child : content->childItems())
      if (child->inherits("QQuickOverlay")) watchOverlay(child);
  };
  // The overlay is made with the first popup that opens.
  for (const auto& known : contents_)
    if (known == content) return scan();
  std::erase_if(contents_, [](const QPointer<QObject>& p) { return p.isNull(); });
  contents_.emplace_back(content);
  connect(content, &QQuickItem::childrenChanged, this, scan);
  scan();
}

void Appearance::watchOverlay(QObject* overlay) {
  for (const auto& known : overlays_)
    if (known == overlay) return;
  std::erase_if(overlays_, [](const QPointer<QObject>& p) { return p.isNull(); });
  overlays_.emplace_back(overlay);
  auto* item = static_cast<QQuickItem*>(overlay);
  const auto themeOpen = [this, item] {
    for (QQuickItem* popup : item->childItems())
      if (popup->inherits("QQuickPopupItem")) applyToPopup(popup, dark_);
  };
  connect(item, &QQuickItem::childrenChanged, this, themeOpen);
  themeOpen();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  // Before its first frame: a window made after the last change.
  if (event->type() == QEvent::Show && watched->inherits("QQuickWindow")) {
    applyTo(watched, dark_);
    watchOverlays(watched);
  }
  return QObject::eventFilter(watched, event);
}

bool Appearance::isDarkPalette(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void Appearance::setDark(bool dark) {
  const bool changed = dark != dark_;
  dark_ = dark;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && (changed || !applied_)) {
    QGuiApplication::setPalette(qtPalette(dark));
    for (QWindow* w : QGuiApplication::allWindows()) {
      if (w->inherits("QQuickWindow")) applyTo(w, dark);
    }
    std::erase_if(overlays_, [](const QPointer<QObject>& p) { return p.isNull(); });
    // What an open popup already holds (a list's rows) keeps the palette it
    // took when made: each of its items is given the new one as well.
    const std::function<void(QQuickItem*)> popupTree = [&](QQuickItem* item) {
      applyToPopup(item, dark);
      for (QQuickItem* child : item->childItems()) popupTree(child);
    };
    for (const auto& overlay : overlays_) {
      for (QQuickItem* popup : static_cast<QQuickItem*>(overlay.data())->childItems())
        if (popup->inherits("QQuickPopupItem")) popupTree(popup);
    }
    applied_ = true;
  }
  if (changed) Q_EMIT darkChanged();
}

Theme::Theme(QObject* parent) : QObject(parent) {
  connect(&Appearance::shared(), &Appearance::darkChanged, this, &Theme::changed);
}

QUrl Theme::icon(const QString& symbolName) const { return icon(symbolName, dark()); }

QUrl Theme::icon(const QString& symbolName, bool dark) const {
  return themedIconUrl(symbolName.toStdString(), dark);
}

}  // namespace mirel::ui::shared
