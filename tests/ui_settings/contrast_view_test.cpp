// Every tab of the settings window, offscreen in the dark and the light
// scheme, from its top to its end, with a picker's list open: each visible
// text and symbol stands 4.5:1 against the pixels drawn behind it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>

#include "contrast_fixture.h"
#include "settings_fixture.h"
#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::ui::settings::test {
namespace {

using mirel::test::itemsNamed;

class SettingsContrast : public ContrastFixture<SettingsFixture> {
 protected:
  std::unique_ptr<SettingsViewModel>& shownWindow() override { return window_; }
  void show() {
    showSettings();
    if (HasFatalFailure()) return;
    window_->settingsOnAppear();
    waitFor([&] { return window_->hasAccessibilityPermission(); });
    QCoreApplication::processEvents();
  }
  QQuickItem* one(const char* name) {
    auto items = itemsNamed(view_->rootObject(), name);
    return items.empty() ? nullptr : items.front();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(5);
    }
  }
  // The page's visible part, then each further screenful down to its end.
  void expectReadablePage(const std::string& tag) {
    QQuickItem* page = one(("page_" + tag).c_str());
    ASSERT_NE(page, nullptr) << tag;
    QQuickItem* flickable = nullptr;
    std::function<void(QQuickItem*)> find = [&](QQuickItem* i) {
      if (flickable) return;
      if (i->inherits("QQuickFlickable") && i->isVisible()) flickable = i;
      for (QQuickItem* c : i->childItems()) find(c);
    };
    find(page);
    qreal y = 0;
    for (int screen = 0; screen < 8; ++screen) {
      settle();
      expectReadable(tag + " at " + std::to_string(int(y)));
      if (!flickable) return;
      const qreal maxY = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
      if (y >= maxY) return;
      y = std::min(maxY, y + flickable->height() * 0.8);
      flickable->setProperty("contentY", y);
    }
  }
  void expectReadable(const std::string& what) { expectReadableNow(*view_, what); }
  // The AI tab shown with its first visible picker's list open.
  void openAiPicker(QObject*& popup) {
    window_->selectTab(QStringLiteral("ai"));
    settle();
    QQuickItem* picker = nullptr;
    for (QQuickItem* p : itemsNamed(view_->rootObject(), "picker"))
      if (p->isVisible()) picker = picker ? picker : p;
    ASSERT_NE(picker, nullptr);
    popup = picker->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    QMetaObject::invokeMethod(popup, "open");
    for (int i = 0; i < 50 && !popup->property("opened").toBool(); ++i) settle();
    ASSERT_TRUE(popup->property("opened").toBool());
  }

  std::unique_ptr<SettingsViewModel> window_;
};

TEST_P(SettingsContrast, EveryTabIsReadable) {
  store.setBool(common::keys::llmEnabled, true);
  ASSERT_NO_FATAL_FAILURE(show());
  for (const auto& tab : SettingsViewModel::allTabs()) {
    SCOPED_TRACE(tab.tag);
    window_->selectTab(QString::fromLatin1(tab.tag));
    settle();
    expectReadablePage(tab.tag);
  }
}

TEST_P(SettingsContrast, AnOpenPickerIsReadable) {
  store.setBool(common::keys::llmEnabled, true);
  ASSERT_NO_FATAL_FAILURE(show());
  QObject* popup = nullptr;
  ASSERT_NO_FATAL_FAILURE(openAiPicker(popup));
  expectReadable("AI tab picker open");
}

// Switched while shown, every tab follows with an open picker's list.
TEST_P(SettingsContrast, AfterASchemeSwitchEveryTabIsReadable) {
  store.setBool(common::keys::llmEnabled, true);
  ASSERT_NO_FATAL_FAILURE(show());
  QObject* popup = nullptr;
  ASSERT_NO_FATAL_FAILURE(openAiPicker(popup));
  shared::Appearance::shared().setDark(!GetParam());
  settle();
  const auto report = mirel::test::checkContrast(*view_);
  EXPECT_TRUE(report.failures.empty()) << "AI tab picker open, switched" << report.describe();
  QMetaObject::invokeMethod(popup, "close");
  for (const auto& tab : SettingsViewModel::allTabs()) {
    SCOPED_TRACE(tab.tag);
    window_->selectTab(QString::fromLatin1(tab.tag));
    settle();
    const auto r = mirel::test::checkContrast(*view_);
    EXPECT_GT(r.checked, 0);
    EXPECT_TRUE(r.failures.empty()) << tab.tag << ", switched" << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, SettingsContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::settings::test
