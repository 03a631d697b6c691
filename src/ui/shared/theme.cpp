#include "ui/shared/theme.h"

#include "ui/shared/icons.h"

namespace mirel::ui::shared {

Theme::Theme(QObject* parent) : QObject(parent) {}

QUrl Theme::icon(const QString& symbolName) const { return iconUrl(symbolName.toStdString()); }

}  // namespace mirel::ui::shared
