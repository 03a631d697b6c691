#pragma once
// The popover's QML view over a menu-bar view model, for view tests.
#include <gtest/gtest.h>

#include <QObject>
#include <QQuickView>
#include <QUrl>
#include <QVariant>

#include <memory>

#include "ui/shared/qml_imports.h"

namespace mirel::test {

// `view` made first (the model may resize it while the view loads), then
// loaded at width x height with its root following the window, and shown.
inline void showMenuBarView(std::unique_ptr<QQuickView>& view, QObject* model, int width, int height) {
  view = std::make_unique<QQuickView>();
  ui::shared::addImportPaths(*view->engine());
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(width, height);
  view->setInitialProperties({{"viewModel", QVariant::fromValue(model)}});
  view->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
  ASSERT_TRUE(view->errors().isEmpty()) << view->errors().front().toString().toStdString();
  view->show();
}

}  // namespace mirel::test
