#pragma once
// Icons are files named after their symbol ("mic.fill") in resources/icons,
// SVG or PNG, compiled into the ui library's resources.
#include <QImage>
#include <QString>
#include <QUrl>
#include <string_view>

class QQmlEngine;

namespace mirel::ui::shared {

// ":/mirel/icons/<symbol>.svg" or ".png", whichever exists; the PNG path when
// neither does, so a missing icon shows as an empty image, never a crash.
QString iconPath(std::string_view symbolName);
// The same as a "qrc:" URL, for QML image sources.
QUrl iconUrl(std::string_view symbolName);
bool hasIcon(std::string_view symbolName);

// The icons are drawn in the system colours of a dark desktop. An SVG is
// drawn with those swapped for the scheme's palette, through the image
// provider "mirel-icon" (added to an engine by addImportPaths); a PNG keeps
// its own. Empty for a name with a '/'.
QUrl themedIconUrl(std::string_view symbolName, bool dark);
// The SVG's text with the system colours replaced by the scheme's.
QByteArray themedIconSvg(const QByteArray& svg, bool dark);
// An icon drawn for a scheme at a size; PNGs are scaled only.
QImage themedIconImage(std::string_view symbolName, bool dark, QSize size);
void addIconProvider(QQmlEngine& engine);

}  // namespace mirel::ui::shared
