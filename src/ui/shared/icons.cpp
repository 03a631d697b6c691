/*
 * Finds an icon by symbol name among the bundled resources and hands it out as a path, a URL or a
 * recoloured image. An SVG's themed URL points at the image provider registered by
 * addIconProvider, which must be on the engine before QML loads such a URL. The provider splits
 * the id and calls themedIconImage, which swaps colours in the SVG text and then renders it; a PNG
 * keeps its colours.
 */
#include "ui/shared/icons.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QQmlEngine>
#include <QQuickImageProvider>

#include "ui/shared/theme.h"

namespace mirel::ui::shared {

namespace {
QString candidate(std::string_view symbolName, const char* extension) {
  return QStringLiteral(":/mirel/icons/%1.%2")
      .arg(QString::fromUtf8(symbolName.data(), static_cast<qsizetype>(symbolName.size())),
           QLatin1String(extension));
}

constexpr auto kProvider = "mirel-icon";

class IconProvider final : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  // id is "<dark|light>/<symbol>".
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    // Only the first slash splits: "dark/gear" gives the dark scheme and "gear". A further slash
    // stays in the symbol, and iconPath then refuses it.
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    if (slash < 0) return {};
    const bool dark = id.left(slash) == QLatin1String("dark");
    const std::string symbol = id.mid(slash + 1).toStdString();
    QImage image = themedIconImage(symbol, dark, requested);
    if (size) *size = image.size();
    return image;
  }
};
}  // namespace

QString iconPath(std::string_view symbolName) {
  // A symbol name never names a folder.
  if (symbolName.find('/') != std::string_view::npos) return {};
  QString svg = candidate(symbolName, "svg");
  if (QFile::exists(svg)) return svg;
  // Returned without a check, so a path alone does not prove the icon exists; hasIcon tests the
  // file as well.
  return candidate(symbolName, "png");
}

QUrl iconUrl(std::string_view symbolName) {
  const QString path = iconPath(symbolName);
  if (path.isEmpty()) return {};
  // The path starts with ":/", so the prefix makes "qrc:/mirel/icons/...".
  return QUrl(QStringLiteral("qrc") + path);
}

bool hasIcon(std::string_view symbolName) {
  const QString path = iconPath(symbolName);
  return !path.isEmpty() && QFile::exists(path);
}

QUrl themedIconUrl(std::string_view symbolName, bool dark) {
  const QString path = iconPath(symbolName);
  if (path.isEmpty()) return {};
  // A PNG skips the provider, as there is no text to recolour. A symbol with neither file also
  // ends up here.
  if (!path.endsWith(QLatin1String(".svg"))) return QUrl(QStringLiteral("qrc") + path);
  return QUrl(QStringLiteral("image://%1/%2/%3")
                  .arg(QLatin1String(kProvider), QLatin1String(dark ? "dark" : "light"),
                       QString::fromUtf8(symbolName.data(), static_cast<qsizetype>(symbolName.size()))));
}

QByteArray themedIconSvg(const QByteArray& svg, bool dark) {
  const ThemePalette& to = ThemePalette::of(dark);
  // The system colours the icons are drawn in, to the scheme's own. One
  // pass over the text: a colour written by a swap is never swapped again.
  const std::pair<QByteArray, QColor> swaps[] = {
      {"#ffffff", to.primaryText}, {"#0a84ff", to.accent},        {"#ff3b30", to.red},
      {"#8e8e93", to.secondaryText}, {"#98989d", to.secondaryText}, {"#30d158", to.green},
  };
  QByteArray out;
  out.reserve(svg.size());
  for (qsizetype i = 0; i < svg.size();) {
    bool swapped = false;
    // A colour is '#' and six digits, seven characters in all; the bound keeps a '#' near the end
    // from being read as one. The short form "#fff" matches no entry and is copied as it stands.
    if (svg[i] == '#' && i + 7 <= svg.size()) {
      const QByteArray colour = svg.mid(i, 7).toLower();
      for (const auto& [from, replacement] : swaps) {
        if (colour != from) continue;
        // HexRgb writes seven characters too and drops any alpha of the palette colour.
        out += replacement.name(QColor::HexRgb).toLatin1();
        i += 7;
        swapped = true;
        break;
      }
    }
    if (!swapped) out += svg[i++];
  }
  return out;
}

QImage themedIconImage(std::string_view symbolName, bool dark, QSize size) {
  const QString path = iconPath(symbolName);
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes = file.readAll();
  const bool svg = path.endsWith(QLatin1String(".svg"));
  // Recoloured before the reader sees it, since the swap works on text and not on pixels.
  if (svg) bytes = themedIconSvg(bytes, dark);
  // The buffer reads from bytes without copying, so bytes must stay alive and unchanged until
  // read() is done.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, svg ? "svg" : "png");
  if (size.isValid() && !size.isEmpty()) {
    reader.setScaledSize(size);
  } else if (size.width() > 0 || size.height() > 0) {
    const QSize natural = reader.size();
    // A missing side follows from the natural ratio: 24 x 12 asked for at width 48 gives height 12
    // * 48 / 24 = 24. The max(1, ...) avoids a division by zero when the natural size has a zero
    // side.
    const int w = size.width() > 0 ? size.width() : natural.width() * size.height() / std::max(1, natural.height());
    const int h = size.height() > 0 ? size.height() : natural.height() * size.width() / std::max(1, natural.width());
    reader.setScaledSize(QSize(w, h));
  }
  // With neither side asked for, no scaling is set and the natural size is used. Data that cannot
  // be read gives a null image.
  return reader.read();
}

void addIconProvider(QQmlEngine& engine) {
  // The engine takes ownership of the provider. The check makes a repeated call harmless: the one
  // in place stays.
  if (!engine.imageProvider(QLatin1String(kProvider))) engine.addImageProvider(QLatin1String(kProvider), new IconProvider);
}

}  // namespace mirel::ui::shared
