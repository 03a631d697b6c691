// Every popover view, sheet and open popup, offscreen in the dark and the
// light scheme: each visible text and symbol stands 4.5:1 against the
// pixels drawn behind it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>

#include "popover_fixture.h"
#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 150; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

class PopoverContrast : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::offscreenApp();
    shared::Appearance::shared().setDark(GetParam());
    f.add("Budget review Q1", f.clock, 60, {"finance"}, std::string("The team agreed on the budget."),
          {{common::SpeakerId(0), "Ana"}});
    f.add("Standup", test::localTime(2025, 3, 12, 9), 5);
    f.catalogue.rows = {{"base", "Whisper Base"}, {"small", "Whisper Small"}};
    auto& m = f.build();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 620);
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
    view_->show();
    ASSERT_TRUE(spinUntil([&] { return !test::itemsNamed(view_->rootObject(), "sessionName").isEmpty(); }));
  }
  void TearDown() override {
    view_.reset();
    shared::Appearance::shared().setDark(true);
  }
  QQuickItem* item(const char* name) {
    auto found = test::itemsNamed(view_->rootObject(), name);
    return found.isEmpty() ? nullptr : found[0];
  }
  // Transitions and deferred loads run out.
  void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  void openPopupOf(const char* name) {
    QQuickItem* combo = item(name);
    ASSERT_NE(combo, nullptr) << name;
    auto* popup = combo->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr) << name;
    QMetaObject::invokeMethod(popup, "open");
    ASSERT_TRUE(spinUntil([&] { return popup->property("opened").toBool(); })) << name;
  }
  void expectReadable(const std::string& what) {
    const auto report = test::checkContrast(*view_);
    EXPECT_GT(report.checked, 0) << what;
    EXPECT_TRUE(report.failures.empty()) << what << (GetParam() ? " (dark)" : " (light)") << report.describe();
  }

  test::PopoverFixture f;
  std::unique_ptr<QQuickView> view_;
};

TEST_P(PopoverContrast, EveryViewAndOpenPopupIsReadable) {
  expectReadable("browser list");

  openPopupOf("modelPicker");
  expectReadable("model picker open");
  QMetaObject::invokeMethod(item("modelPicker")->property("popup").value<QObject*>(), "close");
  openPopupOf("languagePicker");
  expectReadable("language picker open");
  QMetaObject::invokeMethod(item("languagePicker")->property("popup").value<QObject*>(), "close");

  QQuickItem* sourceButton = item("audioSourceMenuButton");
  ASSERT_NE(sourceButton, nullptr);
  QMetaObject::invokeMethod(sourceButton, "clicked");
  QObject* sourceMenu = view_->rootObject()->findChild<QObject*>("audioSourceMenu");
  ASSERT_NE(sourceMenu, nullptr);
  ASSERT_TRUE(spinUntil([&] { return sourceMenu->property("opened").toBool(); }));
  expectReadable("audio source menu open");
  QMetaObject::invokeMethod(sourceMenu, "close");

  f.model->setSessionViewModeName("Calendar");
  QCoreApplication::processEvents();
  expectReadable("calendar");
  f.model->setSessionViewModeName("List");

  f.model->browser()->setShowNewSessionSheet(true);
  QObject* sheet = view_->rootObject()->findChild<QObject*>("newSessionPopup");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(spinUntil([&] { return sheet->property("opened").toBool(); }));
  expectReadable("new-session sheet");
  f.model->browser()->setShowNewSessionSheet(false);
  QCoreApplication::processEvents();

  f.model->browser()->requestSessionDeletion(0);
  settle();
  expectReadable("delete confirmation");
  f.model->browser()->cancelSessionDeletion();

  f.model->selectSession(0);
  ASSERT_TRUE(spinUntil([&] { return f.model->contentName() == "detail"; }));
  settle();
  expectReadable("session transcript");
  // Under the pointer and held down, an icon button keeps its symbol readable.
  for (const char* name : {"copyTranscriptButton", "sessionActionsMenuButton", "detailBack"}) {
    QQuickItem* b = item(name);
    ASSERT_NE(b, nullptr) << name;
    const QPointF p = b->mapToScene(QPointF(b->width() / 2, b->height() / 2));
    b->setProperty("hoverEnabled", true);  // the offscreen platform turns hover effects off
    QMouseEvent move(QEvent::MouseMove, p, view_->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &move);
    settle();
    EXPECT_TRUE(b->property("hovered").toBool()) << name;
    expectReadable(std::string("hovering ") + name);
    QMouseEvent press(QEvent::MouseButtonPress, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &press);
    settle();
    EXPECT_TRUE(b->property("pressed").toBool()) << name;
    expectReadable(std::string("pressing ") + name);
    // Let go outside the button: nothing is triggered.
    const QPointF away(2, view_->height() - 2);
    QMouseEvent release(QEvent::MouseButtonRelease, away, view_->mapToGlobal(away), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &release);
    settle();
  }
  f.model->setSelectedDetailTabName("AI Summary");
  settle();
  expectReadable("session summary");
}

// The check itself: a text drawn in its background's colour fails, named.
TEST_P(PopoverContrast, ATextInItsBackgroundsColourFails) {
  QQuickItem* title = item("titleText");
  ASSERT_NE(title, nullptr);
  title->setProperty("color", shared::ThemePalette::of(GetParam()).background);
  const auto report = test::checkContrast(*view_);
  ASSERT_EQ(report.failures.size(), 1u) << report.describe();
  EXPECT_NE(report.failures[0].item.find("titleText"), std::string::npos) << report.describe();
  EXPECT_EQ(report.failures[0].foreground, report.failures[0].background);
  EXPECT_NEAR(report.failures[0].ratio, 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PopoverContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::popover
