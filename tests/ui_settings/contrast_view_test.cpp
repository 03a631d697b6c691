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

// The sliders carry no text: their groove, its fill and the knob must still
// be seen (3:1) against the page they sit on.
TEST_P(SettingsContrast, TheSlidersStandOutFromThePage) {
  ASSERT_NO_FATAL_FAILURE(show());
  window_->selectTab(QStringLiteral("vocabulary"));
  settle();
  const QImage image = view_->grabWindow();
  const qreal scale = image.devicePixelRatio();
  const auto pixel = [&](QQuickItem* item, QPointF at) {
    const QPointF p = item->mapToScene(at) * scale;
    return image.pixelColor(static_cast<int>(p.x()), static_cast<int>(p.y()));
  };
  const char* scheme = GetParam() ? " (dark)" : " (light)";
  int checked = 0;
  for (QQuickItem* slider : itemsNamed(view_->rootObject(), "slider")) {
    if (!slider->isVisible()) continue;
    ++checked;
    auto* groove = slider->property("background").value<QQuickItem*>();
    auto* knob = slider->property("handle").value<QQuickItem*>();
    ASSERT_TRUE(groove && knob);
    // The page just above the groove, clear of the knob.
    const QColor page = pixel(groove, QPointF(2, -knob->height()));
    const QColor knobColour = pixel(knob, QPointF(knob->width() / 2, knob->height() / 2));
    EXPECT_GE(mirel::test::contrastRatio(knobColour, page), 3.0)
        << "knob " << knobColour.name().toStdString() << " on " << page.name().toStdString() << scheme;
    // The groove where the knob is not: its fill before, the rest after.
    const qreal knobAt = knob->x() - groove->x();
    for (qreal x : {knobAt - 6, knobAt + knob->width() + 6}) {
      if (x < 2 || x > groove->width() - 2) continue;
      const QColor g = pixel(groove, QPointF(x, groove->height() / 2));
      EXPECT_GE(mirel::test::contrastRatio(g, page), 3.0)
          << "groove at " << x << " " << g.name().toStdString() << " on " << page.name().toStdString() << scheme;
    }
  }
  EXPECT_EQ(checked, 2) << "both vocabulary sliders";
}

INSTANTIATE_TEST_SUITE_P(Schemes, SettingsContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::settings::test
