#pragma once
// The ui folders' QML modules live in resources under qrc:/qt/qml, which
// Qt 6.4's engine does not search by itself. Every engine that loads one of
// our views calls this first. The modules' static plugins are imported once
// per executable with Q_IMPORT_QML_PLUGIN (Mirel_SharedPlugin, ...).
// It also gives the engine the icon provider the light scheme draws with.
#include <QQmlEngine>

#include "ui/shared/icons.h"

namespace mirel::ui::shared {

inline void addImportPaths(QQmlEngine& engine) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  addIconProvider(engine);
}

}  // namespace mirel::ui::shared
