#pragma once
// Icons are files named after their symbol ("mic.fill") in resources/icons,
// SVG or PNG, compiled into the ui library's resources.
#include <QString>
#include <QUrl>
#include <string_view>

namespace mirel::ui::shared {

// ":/mirel/icons/<symbol>.svg" or ".png", whichever exists; the PNG path when
// neither does, so a missing icon shows as an empty image, never a crash.
QString iconPath(std::string_view symbolName);
// The same as a "qrc:" URL, for QML image sources.
QUrl iconUrl(std::string_view symbolName);
bool hasIcon(std::string_view symbolName);

}  // namespace mirel::ui::shared
