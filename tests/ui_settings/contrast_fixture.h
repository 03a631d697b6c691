#pragma once
// The settings window's view offscreen in the scheme a contrast test names
// (true: dark), with the checks those tests share.
#include <gtest/gtest.h>

#include <QQuickView>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <string>

#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "ui/settings/settings_view_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

namespace mirel::ui::settings::test {

template <class Base>
class ContrastFixture : public Base, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    qputenv("QT_QUICK_BACKEND", "software");
    mirel::test::offscreenApp();
    shared::Appearance::shared().setDark(GetParam());
  }
  void TearDown() override {
    view_.reset();
    shownWindow().reset();
    shared::Appearance::shared().setDark(true);
  }
  // Where the shown window is kept.
  virtual std::unique_ptr<SettingsViewModel>& shownWindow() = 0;

  // A new window in the settings view, shown.
  void showSettings() {
    auto& window = shownWindow();
    window = this->makeWindow();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setInitialProperties({{"settings", QVariant::fromValue(window.get())}});
    view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsView.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
  }
  void expectReadableNow(QQuickWindow& window, const std::string& what) {
    const auto report = mirel::test::checkContrast(window);
    EXPECT_GT(report.checked, 0) << what;
    EXPECT_TRUE(report.failures.empty()) << what << (GetParam() ? " (dark)" : " (light)") << report.describe();
  }

  std::unique_ptr<QQuickView> view_;
};

}  // namespace mirel::ui::settings::test
