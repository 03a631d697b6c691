#pragma once
// Finding Qt Quick items of a view by object name in GUI tests.
#include <QList>
#include <QQuickItem>

namespace mirel::test {

// Every item under `root` (itself included) named `name`, walking the visual
// tree: list delegates have no QObject parent, so findChildren misses them.
QList<QQuickItem*> itemsNamed(QQuickItem* root, const char* name);

}  // namespace mirel::test
