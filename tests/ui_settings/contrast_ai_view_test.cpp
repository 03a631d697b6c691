// The AI tab in the states a default start does not show, offscreen in the
// dark and the light scheme: the built-in model downloading, failed with
// its reason and ready; the stand-in server stopped with its error and an
// empty disabled picker; an outside server connected and failed. Each
// visible text and symbol stands 4.5:1 against the pixels drawn behind it.
#include <gtest/gtest.h>

#include <QLocale>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <algorithm>
#include <functional>

#include "ai_tab_support.h"
#include "contrast_fixture.h"
#include "settings_fixture.h"
#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "support/temp_env.h"
#include "ui/settings/ai_tab_model.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

namespace mirel::ui::settings::test {
namespace {

using mirel::test::itemsNamed;
using mirel::test::ScopedEnv;
namespace keys = common::keys;

class AiContrast : public ContrastFixture<SettingsFixture> {
 protected:
  void SetUp() override {
    ContrastFixture::SetUp();
    QLocale::setDefault(QLocale::c());
  }
  // Hands the base fixture the place where the window is kept, so that it can fill it and later
  // release it after the view.
  std::unique_ptr<SettingsViewModel>& shownWindow() override { return window_; }
  void show() {
    showSettings();
    // A failed ASSERT in showSettings() leaves only that function, so the failure is tested here
    // before the window is used.
    if (HasFatalFailure()) return;
    window_->selectTab("ai");
    settle();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      queue->runPending();
      QTest::qWait(10);
    }
  }
  // Runs the queue before each check, because results reach the model through it; a plain sleep
  // would never see them. Gives up after about 5 seconds.
  bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      queue->runPending();
      if (done()) return true;
      QTest::qWait(10);
    }
    return false;
  }
  QQuickItem* one(const char* name, QQuickItem* under = nullptr) {
    auto items = itemsNamed(under ? under : view_->contentItem(), name);
    return items.empty() ? nullptr : items.front();
  }
  bool shown(const char* name) {
    QQuickItem* i = one(name);
    return i && i->isVisible();
  }
  // The item brought into the page's view, then the window checked.
  void expectReadableAround(const char* name, const std::string& what) {
    QQuickItem* item = one(name);
    ASSERT_TRUE(item && item->isVisible()) << what;
    QQuickItem* flickable = item->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
    if (flickable) {
      QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
      const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
      const qreal maxY = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
      // Places the item's top a third of the way down, leaving most of the viewport for what
      // follows it. At 900 in a viewport of 540 the target is 720, clamped to the scroll range.
      flickable->setProperty("contentY", std::clamp<qreal>(y - flickable->height() / 3, 0, maxY));
    }
    settle();
    expectReadableNow(*view_, what);
  }

  // With the proxy variables unset, requests to a test's own local server cannot be sent through a
  // proxy set up on the machine.
  ScopedEnv proxy_{"http_proxy", std::nullopt}, proxyUpper_{"HTTP_PROXY", std::nullopt};
  ScopedEnv port_{"MIREL_LLM_PORT", std::nullopt};
  std::unique_ptr<SettingsViewModel> window_;
};

TEST_P(AiContrast, TheBuiltInModelsStatesAreReadable) {
  auto manager = std::make_shared<ScriptedServerManager>(*queue, store);
  // Installed before show(), so the window is made with the scripted manager and the test can set
  // each load state directly.
  llmServer = manager;
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "builtin");
  ASSERT_NO_FATAL_FAILURE(show());
  manager->setModelState(llm::ModelLoadState::downloading(0.425));
  settle();
  expectReadableAround("modelDownloading", "model downloading");
  manager->setModelState(llm::ModelLoadState::error("weights missing"));
  settle();
  expectReadableAround("modelErrorText", "model failed with its reason");
  manager->setModelState(llm::ModelLoadState::ready());
  settle();
  expectReadableAround("builtinModelPicker", "model ready");
}

TEST_P(AiContrast, TheStandInsErrorAndItsDisabledPickerAreReadable) {
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "builtin");
  ASSERT_NO_FATAL_FAILURE(show());
  window_->ai()->startEmbeddedServer();
  // Both conditions are needed: the error has to be present and the start has to be over, or a
  // passing state would be measured.
  ASSERT_TRUE(waitUntil([&] { return window_->ai()->hasServerError() && !window_->ai()->isStartingServer(); }));
  settle();
  // Confirms that the picker is disabled, so the later check measures the disabled colours and not
  // the usual ones.
  ASSERT_FALSE(one("picker", one("builtinModelPicker"))->isEnabled());
  expectReadableAround("serverErrorGroup", "server stopped with its error");
  expectReadableAround("builtinModelPicker", "empty disabled picker");
}

TEST_P(AiContrast, AnOutsideServerConnectedAndFailedIsReadable) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"llama3", "qwen"})}, {200, ModelsServer::list({"llama3", "qwen"})},
                {500, "{}"}});
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "external");
  store.setString(keys::externalLLMURL, server.url());
  store.setString(keys::externalLLMModel, "llama3");
  ASSERT_NO_FATAL_FAILURE(show());
  window_->ai()->testConnection();
  // The comparison with true leaves a result that is not there yet waiting, just as false does.
  // The second wait asks for false, so the earlier success cannot end it.
  ASSERT_TRUE(waitUntil([&] { return window_->ai()->connectionResult() == true; }));
  settle();
  expectReadableAround("connectedMark", "outside server connected");
  // New replies are set before the second attempt, which must now meet the 500.
  server.reply({{500, "{}"}});
  window_->ai()->testConnection();
  ASSERT_TRUE(waitUntil([&] { return window_->ai()->connectionResult() == false; }));
  settle();
  expectReadableAround("failedMark", "outside server failed");
}

INSTANTIATE_TEST_SUITE_P(Schemes, AiContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::settings::test
