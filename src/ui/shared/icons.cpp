#include "ui/shared/icons.h"

#include <QFile>

namespace mirel::ui::shared {

namespace {
QString candidate(std::string_view symbolName, const char* extension) {
  return QStringLiteral(":/mirel/icons/%1.%2")
      .arg(QString::fromUtf8(symbolName.data(), static_cast<qsizetype>(symbolName.size())),
           QLatin1String(extension));
}
}  // namespace

QString iconPath(std::string_view symbolName) {
  // A symbol name never names a folder.
  if (symbolName.find('/') != std::string_view::npos) return {};
  QString svg = candidate(symbolName, "svg");
  if (QFile::exists(svg)) return svg;
  return candidate(symbolName, "png");
}

QUrl iconUrl(std::string_view symbolName) {
  const QString path = iconPath(symbolName);
  if (path.isEmpty()) return {};
  return QUrl(QStringLiteral("qrc") + path);
}

bool hasIcon(std::string_view symbolName) {
  const QString path = iconPath(symbolName);
  return !path.isEmpty() && QFile::exists(path);
}

}  // namespace mirel::ui::shared
