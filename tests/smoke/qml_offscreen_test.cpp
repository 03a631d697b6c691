// Qt Quick renders on the offscreen platform, the way the view tests run, and
// the QML modules the views import are installed. A missing module only shows
// when the QML is compiled at run time, so every load checks its errors.
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "smoke_qml_offscreen";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return *instance;
}

std::string errorsOf(const QQmlComponent& component) {
  return component.errorString().toStdString();
}

TEST(QmlOffscreen, RectangleRendersItsColour) {
  ASSERT_EQ(app().platformName(), "offscreen");

  QQuickView view;
  view.setColor(QColor("#0000ff"));
  view.resize(64, 48);

  QQmlComponent component(view.engine());
  component.setData(R"(import QtQuick
Rectangle { width: 40; height: 30; color: "#ff0000" }
)",
                    QUrl());
  ASSERT_TRUE(component.isReady()) << errorsOf(component);
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << errorsOf(component);
  auto* item = qobject_cast<QQuickItem*>(object.get());
  ASSERT_NE(item, nullptr);
  item->setParentItem(view.contentItem());
  EXPECT_EQ(item->width(), 40);
  EXPECT_EQ(item->height(), 30);

  view.show();
  QImage image = view.grabWindow();
  ASSERT_FALSE(image.isNull());
  const qreal dpr = image.devicePixelRatio();
  ASSERT_EQ(image.width(), qRound(64 * dpr));
  ASSERT_EQ(image.height(), qRound(48 * dpr));

  auto pixelAt = [&](int x, int y) {
    return image.pixelColor(qRound(x * dpr), qRound(y * dpr)).name().toStdString();
  };
  // Inside the rectangle, then the window's own colour beside and below it.
  EXPECT_EQ(pixelAt(0, 0), "#ff0000");
  EXPECT_EQ(pixelAt(20, 15), "#ff0000");
  EXPECT_EQ(pixelAt(39, 29), "#ff0000");
  EXPECT_EQ(pixelAt(41, 10), "#0000ff");
  EXPECT_EQ(pixelAt(10, 31), "#0000ff");
  EXPECT_EQ(pixelAt(63, 47), "#0000ff");
}

class QmlModule : public testing::TestWithParam<const char*> {};

TEST_P(QmlModule, Imports) {
  app();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  const QByteArray qml = QByteArray("import ") + GetParam() + "\nimport QtQml\nQtObject {}\n";
  component.setData(qml, QUrl());
  ASSERT_TRUE(component.isReady()) << errorsOf(component);
  std::unique_ptr<QObject> object(component.create());
  EXPECT_NE(object, nullptr) << errorsOf(component);
}

// The modules the popover and settings views use.
INSTANTIATE_TEST_SUITE_P(Installed, QmlModule,
                         testing::Values("QtQuick", "QtQuick.Controls", "QtQuick.Layouts",
                                         "QtQuick.Window", "QtQuick.Dialogs", "QtQml.Models",
                                         "QtQml.WorkerScript", "QtCore", "Qt.labs.platform",
                                         "QtTest"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

}  // namespace
