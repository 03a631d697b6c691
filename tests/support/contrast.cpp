/*
 * Measures how well text and icons stand out in a rendered window and reports those whose contrast
 * falls below a minimum. For a Qt Quick window, the visible items that draw text or images are
 * collected, and the window is grabbed once as shown and once with them transparent; the second
 * grab supplies the background behind each. A widget window is grabbed once, and the commonest
 * pixel of a control's area stands for its background. Both paths end in the same luminance ratio,
 * allow disabled controls a minimum of their own, and count what they measured, so a caller can
 * notice when nothing was checked.
 */
#include "support/contrast.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QListView>
#include <QTreeView>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QQuickItem>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

namespace mirel::test {

namespace {

// Undoes the sRGB transfer curve for one channel in 0..1, with a straight line near black and a
// power curve above it: 0.5 becomes about 0.214. Luminance must be summed from linear light, not
// from stored values.
double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// The weights add up to 1, so black gives 0 and white gives 1, with green counting most.
double luminance(const QColor& c) {
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// Plain alpha blending onto an opaque colour: black at 0.5 over white gives mid grey. The alpha
// stored in top is ignored, so the caller has to multiply it into the alpha argument. The clamp
// keeps rounding from pushing a channel outside 0..1.
QColor over(const QColor& top, double alpha, const QColor& under) {
  const auto mix = [&](double t, double u) { return std::clamp(t * alpha + u * (1 - alpha), 0.0, 1.0); };
  return QColor::fromRgbF(static_cast<float>(mix(top.redF(), under.redF())),
                          static_cast<float>(mix(top.greenF(), under.greenF())),
                          static_cast<float>(mix(top.blueF(), under.blueF())));
}

// Decides how the foreground is found: text and tinted items state it in their color property, an
// image has to be searched for it pixel by pixel, and none is not measured.
enum class Ink { none, text, tinted, image };

// The Qt Quick item classes are private, so they are matched by name through the meta-object,
// which also accepts types derived from them.
bool inherits(const QObject* o, const char* name) { return o->inherits(name); }

// The order of the tests matters: the icon test comes before the one for images, so an icon type
// counts as tinted even if it derives from an image. Blank text and an image without a source draw
// nothing and give none.
Ink inkOf(QQuickItem* item) {
  const QString cls = QString::fromLatin1(item->metaObject()->className());
  if (inherits(item, "QQuickText") || inherits(item, "QQuickTextInput") || inherits(item, "QQuickTextEdit")) {
    return item->property("text").toString().trimmed().isEmpty() ? Ink::none : Ink::text;
  }
  // The class name carries its namespace, and a QML type's a suffix.
  if (cls.contains(QLatin1String("SymbolIcon"))) return Ink::tinted;
  if (inherits(item, "QQuickImage")) {
    if (item->property("source").toUrl().isEmpty()) return Ink::none;
    const QVariant color = item->property("color");  // IconImage tints when its colour is set
    if (color.isValid() && color.value<QColor>().alpha() > 0) return Ink::tinted;
    return Ink::image;
  }
  return Ink::none;
}

// Opacity multiplies down the item tree: 0.5 inside a parent at 0.8 shows at 0.4. The result is
// wrong while checkContrast has the items hidden, so it may be called only after they are
// restored.
double effectiveOpacity(QQuickItem* item) {
  double o = 1;
  for (QQuickItem* i = item; i; i = i->parentItem()) o *= i->opacity();
  return o;
}

// isEnabled already takes disabled ancestors into account, so no walk up the tree is needed.
bool enabledChain(QQuickItem* item) { return item->isEnabled(); }

// The part of the item not clipped away by an ancestor, in scene pixels.
QRectF visibleRect(QQuickItem* item) {
  QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  for (QQuickItem* a = item->parentItem(); a; a = a->parentItem()) {
    // Each clipping ancestor can only shrink the rectangle. An item scrolled wholly out of view
    // ends up empty, and the caller skips it.
    if (a->clip()) r &= a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
  }
  return r;
}

// Builds a label that lets a reader find the item, such as (in settingsPage) QQuickText "Save".
// Text is cut to 40 characters; an item without text shows its source instead.
std::string nameOf(QQuickItem* item) {
  std::string name = item->objectName().toStdString();
  const std::string text = item->property("text").toString().left(40).toStdString();
  if (name.empty()) {
    // The nearest named ancestor says where it is.
    for (QQuickItem* a = item->parentItem(); a && name.empty(); a = a->parentItem())
      if (!a->objectName().isEmpty()) name = "(in " + a->objectName().toStdString() + ") ";
    name += item->metaObject()->className();
  }
  if (!text.empty()) name += " \"" + text + "\"";
  else if (auto src = item->property("source").toUrl(); src.isValid()) name += " " + src.toString().toStdString();
  return name;
}

// The overlay's visible layers (popups, a modal sheet's dimmer), bottom to
// top: what lies under a layer is hidden from the user, not checked.
std::vector<QQuickItem*> layers(QQuickWindow& window) {
  std::vector<QQuickItem*> out;
  for (QQuickItem* child : window.contentItem()->childItems()) {
    if (!child->inherits("QQuickOverlay")) continue;
    for (QQuickItem* layer : child->childItems())
      if (layer->isVisible() && layer->opacity() > 0.01) out.push_back(layer);
  }
  return out;
}

// Only layers above the item's own can cover it. With three layers, an item on layer 1 is tested
// against layer 2 alone, and window content, at -1, against all three. Touching any part of the
// rectangle is enough, so a partly covered item is skipped as well.
bool covered(QQuickItem* item, const QRectF& rect, const std::vector<QQuickItem*>& stack) {
  // The layer the item is on (-1: the window's own content).
  int own = -1;
  for (QQuickItem* a = item; a && own < 0; a = a->parentItem()) {
    const auto it = std::find(stack.begin(), stack.end(), a);
    if (it != stack.end()) own = static_cast<int>(it - stack.begin());
  }
  for (int i = own + 1; i < static_cast<int>(stack.size()); ++i) {
    QQuickItem* layer = stack[static_cast<std::size_t>(i)];
    if (layer->mapRectToScene(QRectF(0, 0, layer->width(), layer->height())).intersects(rect)) return true;
  }
  return false;
}

// A hidden or nearly transparent item ends the descent, since its children can't be seen either.
// An item with ink is still searched, because its children may draw too.
void collect(QQuickItem* item, std::vector<QQuickItem*>& out) {
  if (!item->isVisible() || item->opacity() <= 0.01) return;
  if (inkOf(item) != Ink::none) out.push_back(item);
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

// Image pixels from x0 and y0 up to, but not including, x1 and y1.
struct Region {
  int x0, y0, x1, y1;
};

// Converts logical coordinates to image pixels, rounding outwards and then clamping to the image.
// At a device pixel ratio of 2, a span from 10.5 to 20.2 becomes 21 to 41. Nothing left gives
// nullopt, so a returned region has at least one pixel.
std::optional<Region> pixels(const QRectF& r, const QImage& image) {
  const qreal dpr = image.devicePixelRatio();
  Region g{std::max(0, int(std::floor(r.left() * dpr))), std::max(0, int(std::floor(r.top() * dpr))),
           std::min(image.width(), int(std::ceil(r.right() * dpr))),
           std::min(image.height(), int(std::ceil(r.bottom() * dpr)))};
  if (g.x1 - g.x0 < 1 || g.y1 - g.y0 < 1) return std::nullopt;
  return g;
}

// The most frequent colour, taken as the background. The region must not be empty, or there would
// be no maximum to dereference; pixels() ensures that. The alpha byte is forced to opaque because
// RGB32 gives it no meaning, and equal colours must share one count.
QColor commonest(const QImage& image, const Region& g) {
  std::map<QRgb, int> counts;
  for (int y = g.y0; y < g.y1; ++y)
    for (int x = g.x0; x < g.x1; ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  return QColor::fromRgb(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                           return a.second < b.second;
                         })->first);
}

// Picks the pixel with the strongest contrast, so one clear pixel speaks for the whole picture and
// soft edges don't count against it. If all pixels equal the background, it returns the background
// and the ratio is 1.
QColor standsOut(const QImage& image, const Region& g, const QColor& background) {
  QColor best = background;
  double bestRatio = 1;
  for (int y = g.y0; y < g.y1; ++y)
    for (int x = g.x0; x < g.x1; ++x) {
      const QColor c = QColor::fromRgb(image.pixel(x, y) | 0xff000000u);
      const double r = contrastRatio(c, background);
      if (r > bestRatio) bestRatio = r, best = c;
    }
  return best;
}

}  // namespace

// The lighter colour goes on top, so the order of the arguments doesn't matter. The result runs
// from 1 for equal colours to 21 for black and white: 1.05 / 0.05.
double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string ContrastFailure::describe() const {
  char ratioText[32];
  // Two decimals can hide a narrow miss: 4.499 fails a minimum of 4.5 but prints as 4.50.
  std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
  return item + ": " + foreground.name().toStdString() + " on " + background.name().toStdString() + " is " +
         ratioText + ":1";
}

// Every failure starts on a new line, ready to follow an assertion's message; without failures the
// string is empty.
std::string ContrastReport::describe() const {
  std::string out;
  for (const auto& f : failures) out += "\n  " + f.describe();
  return out;
}

ContrastReport checkContrast(QQuickWindow& window, double minimum, double disabledMinimum) {
  // Lets pending events run first, so the items collected and the pixels grabbed belong to the
  // same state of the window.
  QCoreApplication::processEvents();
  std::vector<QQuickItem*> items;
  collect(window.contentItem(), items);
  const QImage shown = window.grabWindow().convertToFormat(QImage::Format_RGB32);
  std::vector<std::pair<QQuickItem*, qreal>> hidden;
  // Opacity is used rather than visibility because hiding an item would make rows and columns
  // close the gap, and the second grab would no longer line up with the first.
  for (QQuickItem* i : items) hidden.emplace_back(i, i->opacity()), i->setOpacity(0);
  const QImage behind = window.grabWindow().convertToFormat(QImage::Format_RGB32);
  // Must come before the measuring below, which reads the opacities again.
  for (auto& [i, o] : hidden) i->setOpacity(o);
  // The grabs for the reader, when MIREL_SCREENSHOT_DIR names a folder.
  if (const QByteArray dir = qgetenv("MIREL_SCREENSHOT_DIR"); !dir.isEmpty()) {
    // Numbers the grabs across calls, so later checks in the same process don't overwrite earlier
    // pictures.
    static int n = 0;
    ++n;
    shown.save(QString::fromUtf8(dir) + QStringLiteral("/contrast-%1-shown.png").arg(n));
    behind.save(QString::fromUtf8(dir) + QStringLiteral("/contrast-%1-behind.png").arg(n));
  }

  ContrastReport report;
  const QRectF scene(0, 0, window.width(), window.height());
  const auto stack = layers(window);
  for (QQuickItem* item : items) {
    const QRectF r = visibleRect(item) & scene;
    if (covered(item, r, stack)) continue;
    const auto shownRegion = pixels(r, shown);
    // Rounding outwards can turn an empty rectangle into a strip one pixel wide, so the emptiness
    // test is needed besides the one on the region.
    if (r.isEmpty() || !shownRegion) continue;
    const Region g = *shownRegion;
    const QColor background = commonest(behind, g);
    const double alpha = effectiveOpacity(item);
    QColor foreground;
    switch (inkOf(item)) {
      case Ink::text:
      case Ink::tinted: {
        const QColor c = item->property("color").value<QColor>();
        // The stated colour is used because smoothed glyph edges would blur a measured one. Both
        // alphas apply: a half-transparent white in an item shown at 0.8 is blended at 0.4.
        foreground = over(c, alpha * c.alphaF(), background);
        break;
      }
      // These pixels come from the finished grab and already include the opacity, so nothing is
      // blended here.
      case Ink::image: foreground = standsOut(shown, g, background); break;
      case Ink::none: continue;
    }
    ++report.checked;
    const double ratio = contrastRatio(foreground, background);
    const double needed = enabledChain(item) ? minimum : disabledMinimum;
    // The tiny allowance lets a ratio that equals the minimum pass despite rounding in the
    // arithmetic.
    if (ratio + 1e-9 < needed) report.failures.push_back({nameOf(item), foreground, background, ratio});
  }
  return report;
}

// Labels and buttons come first, then the rows of item views, then combo boxes. Text and
// background are read from the same grab, which works as long as the background fills more pixels
// than any one colour of the glyphs.
ContrastReport checkContrast(QWidget& window, double minimum, double disabledMinimum) {
  QCoreApplication::processEvents();
  const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (const QByteArray dir = qgetenv("MIREL_SCREENSHOT_DIR"); !dir.isEmpty()) {
    static int n = 0;
    shown.save(QString::fromUtf8(dir) + QStringLiteral("/contrast-widget-%1.png").arg(++n));
  }
  ContrastReport report;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    // Visibility is judged relative to the window, so the result doesn't depend on whether the
    // window itself is on screen.
    if (!w->isVisibleTo(&window) || w->width() < 1 || w->height() < 1) continue;
    QString text;
    bool picture = false;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      text = label->text();
      picture = text.trimmed().isEmpty() && !label->pixmap().isNull();
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      text = button->text();
    }
    if (text.trimmed().isEmpty() && !picture) continue;
    const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
    // A button's face inside its frame; a label's whole rectangle.
    const QRect face = qobject_cast<QAbstractButton*>(w) ? r.adjusted(3, 3, -3, -3) : r;
    const auto g = pixels(QRectF(face), shown);
    if (!g) continue;
    // A picture may fill its label: it stands against what its parent draws.
    QWidget* around = picture && w->parentWidget() ? w->parentWidget() : w;
    const auto outer = pixels(QRectF(QRect(around->mapTo(&window, QPoint(0, 0)), around->size())), shown);
    const QColor background = commonest(shown, picture && outer ? *outer : *g);
    // A palette keeps separate colours for disabled, active and inactive widgets; the group must
    // match the state in which the grab was drawn, or the ratio is worked out for a colour that
    // isn't there.
    const QPalette::ColorGroup group =
        !w->isEnabled() ? QPalette::Disabled : (window.isActiveWindow() ? QPalette::Active : QPalette::Inactive);
    const QColor foreground = picture ? standsOut(shown, *g, background) : w->palette().color(group, w->foregroundRole());
    ++report.checked;
    const double ratio = contrastRatio(foreground, background);
    const double needed = w->isEnabled() ? minimum : disabledMinimum;
    if (ratio + 1e-9 < needed) {
      std::string name = w->objectName().toStdString();
      if (name.empty()) name = w->metaObject()->className();
      if (!text.isEmpty()) name += " \"" + text.left(40).toStdString() + "\"";
      report.failures.push_back({name, foreground, background, ratio});
    }
  }
  // The rows of lists and trees (a file dialog's files and places), each in
  // the colour its model or palette gives it, a selected one in the
  // highlighted text's, against the commonest pixel of its cell; and a combo
  // box's current text (a file dialog's folder and filter) against its face.
  const QPalette::ColorGroup windowGroup = window.isActiveWindow() ? QPalette::Active : QPalette::Inactive;
  // Shared by rows and combo boxes: the caller supplies the text colour, and the background is
  // measured inside the rectangle, given in window coordinates.
  const auto check = [&](const QWidget* w, const QRect& r, const QColor& foreground, const QString& text) {
    const auto g = pixels(QRectF(r), shown);
    if (!g) return;
    const QColor background = commonest(shown, *g);
    ++report.checked;
    const double ratio = contrastRatio(foreground, background);
    if (ratio + 1e-9 < (w->isEnabled() ? minimum : disabledMinimum)) {
      std::string name = w->objectName().toStdString();
      if (name.empty()) name = w->metaObject()->className();
      report.failures.push_back({name + " \"" + text.left(40).toStdString() + "\"", foreground, background, ratio});
    }
  };
  for (QAbstractItemView* view : window.findChildren<QAbstractItemView*>()) {
    // Header views are item views too, but their sections are not rows of a model to be walked
    // here.
    if (!view->isVisibleTo(&window) || qobject_cast<QHeaderView*>(view) || !view->model()) continue;
    const QPalette::ColorGroup group = view->isEnabled() ? windowGroup : QPalette::Disabled;
    const QRect inside(QPoint(0, 0), view->viewport()->size());
    // Recursive, hence a std::function that can capture itself. It visits the children of one
    // parent and goes down into expanded branches.
    const std::function<void(const QModelIndex&)> rows = [&](const QModelIndex& parent) {
      QAbstractItemModel* model = view->model();
      for (int row = 0; row < model->rowCount(parent); ++row) {
        for (int column = 0; column < model->columnCount(parent); ++column) {
          const QModelIndex index = model->index(row, column, parent);
          if (auto* tree = qobject_cast<QTreeView*>(view); tree && tree->isColumnHidden(column)) continue;
          // A list draws a single column of its model, so the others have no cell to measure.
          if (auto* list = qobject_cast<QListView*>(view); list && (list->isRowHidden(row) || column != list->modelColumn())) continue;
          const QString text = index.data(Qt::DisplayRole).toString();
          const QRect cell = view->visualRect(index).intersected(inside);
          // visualRect is in viewport coordinates, so a cell scrolled out of sight has an empty
          // intersection and drops out here.
          if (text.trimmed().isEmpty() || cell.width() < 4 || cell.height() < 4) continue;
          const bool selected = view->selectionModel() && view->selectionModel()->isSelected(index);
          const QVariant own = index.data(Qt::ForegroundRole);
          // Selection wins over the model's own colour, which in turn wins over the palette's text
          // colour.
          const QColor foreground = selected ? view->palette().color(group, QPalette::HighlightedText)
                                    : own.canConvert<QBrush>() && own.value<QBrush>().style() != Qt::NoBrush
                                        ? own.value<QBrush>().color()
                                        : view->palette().color(group, QPalette::Text);
          // The cell's text, clear of the icon at its start.
          const QRect r(view->viewport()->mapTo(&window, cell.topLeft()), cell.size());
          // A cell 200 wide loses 24 at its start, while one 30 wide loses only a third, 10, so
          // narrow cells keep an area to measure.
          check(view, r.adjusted(std::min(24, r.width() / 3), 1, -1, -1), foreground, text);
        }
        // Children hang from column 0. Collapsed branches are left out because they aren't drawn,
        // and a list never gets this far since the cast gives null.
        if (auto* tree = qobject_cast<QTreeView*>(view); tree && tree->isExpanded(model->index(row, 0, parent)))
          rows(model->index(row, 0, parent));
      }
    };
    rows(view->rootIndex());
  }
  for (QComboBox* box : window.findChildren<QComboBox*>()) {
    if (!box->isVisibleTo(&window) || box->currentText().trimmed().isEmpty()) continue;
    const QPalette::ColorGroup group = box->isEnabled() ? windowGroup : QPalette::Disabled;
    const QRect r(box->mapTo(&window, QPoint(0, 0)), box->size());
    // The inset of 3 leaves out the frame. An editable box shows its text as an input field does,
    // so its colour comes from another palette role than a button-like one.
    check(box, r.adjusted(3, 3, -3, -3),
          box->palette().color(group, box->isEditable() ? QPalette::Text : QPalette::ButtonText), box->currentText());
  }
  return report;
}

}  // namespace mirel::test
