// The AI tab offscreen, read from the items a user sees: its sections in
// every state, the status marks by their pixels, plain-text model ids, the
// pickers' rows and the notes.
#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QLocale>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "ai_tab_support.h"
#include "settings_fixture.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "support/temp_env.h"
#include "ui/settings/ai_tab_model.h"
#include "ui/shared/qml_imports.h"

namespace mirel::ui::settings::test {
namespace {

namespace keys = common::keys;
using mirel::test::itemsNamed;
using mirel::test::ScopedEnv;
using namespace std::chrono_literals;

// Every test follows one path: write settings into store, optionally put a scripted server in
// llmServer, call show(), act through real mouse and key events, then settle() or waitUntil()
// before reading items by object name. Store changes made after show() reach the live page too, so
// a test can change state without rebuilding the window.
class AiTabView : public SettingsFixture {
 protected:
  void SetUp() override {
    // Set before any Quick window exists, because Qt reads the variable when it first loads its
    // scene graph backend.
    qputenv("QT_QUICK_BACKEND", "software");
    mirel::test::offscreenApp();
    // Fixes number formatting, so the texts compared below do not vary with the machine's locale.
    QLocale::setDefault(QLocale::c());
    warnings_ = std::make_unique<mirel::test::QtWarnings>();
    // Collects printed lines, so a test can assert that drawing the tab printed nothing.
    printLine = [this](std::string_view line) { lines_.emplace_back(line); };
  }
  void TearDown() override {
    // The view goes before the window model: its QML holds a raw pointer to that model, and
    // bindings must not outlive it. Warnings are checked last, so those raised during destruction
    // also fail the test.
    view_.reset();
    window_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  // May be called repeatedly in one test. The old view is dropped before makeWindow() replaces the
  // model it points to.
  void show() {
    view_.reset();
    window_ = makeWindow();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    // Initial properties are applied while the root object is being created, so they must be set
    // before setSource(). The import paths must also be in place by then, or the QML modules would
    // not resolve.
    view_->setInitialProperties({{"settings", QVariant::fromValue(window_.get())}});
    view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsView.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    window_->selectTab("ai");
    settle();
  }
  AiTabModel& ai() { return *window_->ai(); }
  // Runs five rounds because work from the queue can post events, and handling those can queue
  // more work. The wait is fixed at about 50 ms; for a reply that may take longer, use
  // waitUntil().
  void settle() {
    for (int i = 0; i < 5; ++i) {
      queue->runPending();
      QTest::qWait(10);
    }
  }
  // Polls for roughly five seconds (500 rounds of 10 ms) and then returns false. The condition is
  // tested before each wait, so one that already holds costs no delay.
  bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      queue->runPending();
      if (done()) return true;
      QTest::qWait(10);
    }
    return false;
  }
  QQuickItem* page() { return one("page_ai"); }
  // Fails the test unless exactly one item has the name. With duplicates it still returns the
  // first; with none it returns nullptr. Names reused inside several controls need the under
  // argument to narrow the search.
  QQuickItem* one(const char* name, QQuickItem* under = nullptr) {
    auto items = itemsNamed(under ? under : view_->contentItem(), name);
    EXPECT_EQ(items.size(), 1) << name;
    return items.empty() ? nullptr : items.front();
  }
  // Shown: visible itself and in every ancestor.
  static bool shown(QQuickItem* item) { return item && item->isVisible(); }
  // Walks the page depth first, so titles come out in child order and the comparisons check order
  // as well as presence. An item without a formSection property yields an invalid variant, which
  // reads as false.
  std::vector<std::string> sections() {
    std::vector<std::string> titles;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->property("formSection").toBool() && item->isVisible()) {
        titles.push_back(item->property("title").toString().toStdString());
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(page());
    return titles;
  }
  // Unlike one(), accepts no match or several, so it suits items that may be absent in some
  // states.
  int shownCount(const char* name) {
    int n = 0;
    for (QQuickItem* item : itemsNamed(page(), name)) n += item->isVisible();
    return n;
  }
  // Centres the item in its nearest Flickable ancestor, and does nothing when there is none.
  void scrollTo(QQuickItem* item) {
    QQuickItem* flickable = item->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
    if (!flickable) return;
    QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
    // Mapped to the content item rather than the window, so the result does not depend on the
    // current scroll position.
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
    // The floor of 0 keeps the clamp range valid when the content is shorter than the view. With
    // an item at y 900, a height of 600 and content of 1000, the target is 900 - 300 = 600,
    // clamped to 400.
    const qreal maxY = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
    flickable->setProperty("contentY", std::clamp<qreal>(y - flickable->height() / 2, 0, maxY));
    QTest::qWait(20);
  }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    scrollTo(item);
    // The position is computed after scrolling, since scrolling moves the item in the scene. The
    // event goes through the window, so the item must really be reachable by the mouse to react.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    QCoreApplication::processEvents();
  }
  // The colour at the centre of an item, from a grab of the window.
  QColor centre(QQuickItem* item, QSize* grabSize = nullptr) {
    // The pixel is read from the window grab, so the item has to be scrolled into it first.
    scrollTo(item);
    QCoreApplication::processEvents();
    const QImage image = view_->grabWindow();
    if (grabSize) *grabSize = image.size();
    // A copy for the reader, when MIREL_SCREENSHOT_DIR names a folder.
    if (const char* folder = std::getenv("MIREL_SCREENSHOT_DIR")) {
      // The name statusMark occurs under both the connected and the failed mark, so its parent's
      // name keeps the pictures apart.
      const QString name = item->objectName() == "statusMark" ? item->parentItem()->objectName() : item->objectName();
      image.save(QString::fromUtf8(folder) + "/ai-tab-" + name + ".png");
    }
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Scene coordinates are logical while the grab is in device pixels. At a ratio of 2, a centre
    // of (100.5, 40) is read at pixel (201, 80).
    const qreal dpr = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(c.x() * dpr), static_cast<int>(c.y() * dpr));
  }
  // Only writes settings; no request is sent from here.
  void useServer(const std::string& url, const std::string& model = "") {
    store.setBool(keys::llmEnabled, true);
    store.setString(keys::llmProvider, "external");
    store.setString(keys::externalLLMURL, url);
    store.setString(keys::externalLLMModel, model);
  }

  // A proxy configured on the machine could divert requests meant for the test's own server.
  ScopedEnv proxy_{"http_proxy", std::nullopt}, proxyUpper_{"HTTP_PROXY", std::nullopt};
  ScopedEnv port_{"MIREL_LLM_PORT", std::nullopt};
  // Declared before view_, so that default destruction also removes the view first.
  std::unique_ptr<SettingsViewModel> window_;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<mirel::test::QtWarnings> warnings_;
  std::vector<std::string> lines_;
};

// One manager serves all six cases, so its call list, checked after the loop, covers every state
// drawn.
TEST_F(AiTabView, SectionsShownInEveryStateAndDrawingCallsNothing) {
  const std::vector<std::string> generation{"AI Output Language", "Title Generation", "Summary Generation",
                                            "Tag Generation",     "Sentiment Analysis", "Notes",
                                            "Analysis Prompt",    "Individual Regeneration Prompts"};
  // Takes the head by value and appends the eight shared titles, so the built-in case expects 4 +
  // 8 = 12 sections in order.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), generation.begin(), generation.end());
    return head;
  };
  // The provider "other" covers a value that matches no known choice: the provider section stays,
  // but no server or model section follows. With the feature off, only the built-in provider keeps
  // its server section.
  struct Case {
    bool on;
    const char* provider;
    std::vector<std::string> sections;
    bool startButton;
  } cases[] = {
      {true, "builtin", with({"AI Features", "LLM Provider", "Embedded LLM Server", "LLM Model"}), true},
      {true, "external", with({"AI Features", "LLM Provider", "External Server", "Model"}), false},
      {true, "other", with({"AI Features", "LLM Provider"}), false},
      {false, "builtin", {"AI Features", "Embedded LLM Server"}, false},
      {false, "external", {"AI Features"}, false},
      {false, "other", {"AI Features"}, false},
  };
  auto manager = std::make_shared<ScriptedServerManager>(*queue, store);
  llmServer = manager;
  for (const Case& c : cases) {
    store.setBool(keys::llmEnabled, c.on);
    store.setString(keys::llmProvider, c.provider);
    show();
    EXPECT_EQ(sections(), c.sections) << c.on << " " << c.provider;
    EXPECT_EQ(shownCount("startServerButton"), c.startButton ? 1 : 0) << c.on << " " << c.provider;
  }
  EXPECT_TRUE(manager->calls().empty());
  // The streamed message is evaluated only on failure, when lines_ has an element, so front() is
  // never called on an empty vector.
  EXPECT_TRUE(lines_.empty()) << lines_.front();
}

TEST_F(AiTabView, TheSwitchRunsTheHandlerOnlyWhenTheUserFlipsIt) {
  auto manager = std::make_shared<ScriptedServerManager>(*queue, store);
  llmServer = manager;
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "builtin");
  show();
  EXPECT_TRUE(shown(one("serverStopped")));
  QQuickItem* toggle = one("llmEnabledSwitch");
  click(toggle);
  ASSERT_TRUE(waitUntil([&] { return manager->calls().size() == 1; }));
  // The list holds "stop" alone, which shows that opening the page with the feature already
  // enabled had not called the server.
  EXPECT_EQ(manager->calls(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(store.boolean(keys::llmEnabled));
  EXPECT_EQ(sections(), (std::vector<std::string>{"AI Features", "Embedded LLM Server"}));
  click(toggle);
  // Waits for both conditions, since the server may report running before the model clears its
  // starting flag.
  ASSERT_TRUE(waitUntil([&] { return manager->isRunning() && !ai().isStartingServer(); }));
  settle();
  EXPECT_TRUE(shown(one("serverRunning")));
  EXPECT_FALSE(shown(one("startServerButton")));
  EXPECT_EQ(one("portCaption")->property("text").toString(),
            "The LLM server runs on port 28100 and provides an OpenAI-compatible API.");
}

// Leaves llmServer as the fixture provides it, so pressing start ends in an error instead of a
// running server.
TEST_F(AiTabView, TheStandInShowsStoppedItsErrorAndAnEmptyDisabledPicker) {
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "builtin");
  show();
  EXPECT_FALSE(shown(one("serverErrorGroup")));
  click(one("startServerButton"));
  ASSERT_TRUE(waitUntil([&] { return ai().hasServerError() && !ai().isStartingServer(); }));
  settle();
  EXPECT_TRUE(shown(one("serverStopped")));
  EXPECT_TRUE(shown(one("serverErrorGroup")));
  EXPECT_EQ(one("serverErrorText")->property("text").toString(),
            "The embedded language-model server is not available in this build");
  EXPECT_TRUE(shown(one("startServerButton")));
  // The inner name "picker" is shared by several pickers on the page, so the lookup goes through
  // the outer one.
  QQuickItem* picker = one("picker", one("builtinModelPicker"));
  EXPECT_EQ(picker->property("count").toInt(), 0);
  EXPECT_FALSE(picker->isEnabled());
  EXPECT_TRUE(shown(one("modelNotLoaded")));
}

TEST_F(AiTabView, StatusMarksAreGreenWhenConnectedAndRedWhenFailed) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"<b>m</b>", "a"})}, {200, ModelsServer::list({"<b>m</b>", "a"})},
                {500, "{}"}});
  // The model id contains markup on purpose, for the plain-text check further down.
  useServer(server.url(), "<b>m</b>");
  show();
  click(one("testConnectionButton"));
  // Connection result and model list are awaited together, because the checks below need both the
  // mark and the filled picker.
  ASSERT_TRUE(waitUntil([&] { return ai().connectionResult() == true && ai().externalModels()->rowCount() == 2; }));
  settle();
  QQuickItem* connected = one("connectedMark");
  ASSERT_TRUE(shown(connected));
  QSize size;
  const QColor green = centre(one("statusMark", connected), &size);
  // Confirms that the sampled pixel comes from an image of the expected scale.
  EXPECT_EQ(size, view_->size() * view_->devicePixelRatio()) << "the grab is the tab's window";
  std::cout << "Connected mark centre: " << green.name().toStdString() << "\n";
  // The margin of 40 out of 255 accepts different shades but rejects grey: with red at 80, green
  // must be at least 121.
  EXPECT_GT(green.green(), green.red() + 40) << green.name().toStdString();
  EXPECT_GT(green.green(), green.blue() + 40) << green.name().toStdString();

  // The id is shown as written, never as markup.
  QQuickItem* text = one("pickerText", one("externalModelPicker"));
  EXPECT_EQ(text->property("text").toString(), "<b>m</b>");
  // The text property returns the raw string in any format, so only this check shows that the
  // markup is not rendered.
  EXPECT_EQ(text->property("textFormat").toInt(), 0) << "Text.PlainText";

  // The next test is answered 500.
  server.reply({{500, "{}"}});
  click(one("testConnectionButton"));
  ASSERT_TRUE(waitUntil([&] { return ai().connectionResult() == false; }));
  settle();
  QQuickItem* failed = one("failedMark");
  ASSERT_TRUE(shown(failed));
  EXPECT_FALSE(shown(connected));
  const QColor red = centre(one("statusMark", failed));
  std::cout << "Failed mark centre: " << red.name().toStdString() << "\n";
  EXPECT_GT(red.red(), red.green() + 40) << red.name().toStdString();
  EXPECT_GT(red.red(), red.blue() + 40) << red.name().toStdString();
}

TEST_F(AiTabView, TypingAUrlTurnsThePickerBackIntoTheNameField) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"a", "b"})}});
  // Starts with no model stored, so the "a" checked at the end can only come from the fetched
  // list.
  useServer(server.url(), "");
  show();
  EXPECT_TRUE(shown(one("modelNameField")));
  click(one("fetchModelsButton"));
  ASSERT_TRUE(waitUntil([&] { return ai().externalModels()->rowCount() == 2; }));
  settle();
  EXPECT_TRUE(shown(one("externalModelPicker")));
  EXPECT_FALSE(shown(one("modelNameField")));
  EXPECT_TRUE(shown(one("connectedMark")));
  QQuickItem* field = one("serverUrlField");
  click(field);
  // The click may put the cursor inside the URL; End makes sure the x is appended.
  QTest::keyClick(view_.get(), Qt::Key_End);
  QTest::keyClick(view_.get(), Qt::Key_X);
  settle();
  // The store holds the new URL without Enter or a focus change, so the field writes on each edit.
  EXPECT_EQ(store.string(keys::externalLLMURL), server.url() + "x");
  EXPECT_TRUE(shown(one("modelNameField")));
  EXPECT_FALSE(shown(one("connectedMark")));
  // Editing the URL discards the fetched list and the mark, but keeps the model already chosen.
  EXPECT_EQ(store.string(keys::externalLLMModel), "a");
}

TEST_F(AiTabView, ModelStateErrorShowsItsMessage) {
  auto manager = std::make_shared<ScriptedServerManager>(*queue, store);
  llmServer = manager;
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "builtin");
  show();
  // The state changes after the page is shown, so this exercises the live update path, not the
  // initial draw.
  manager->setModelState(llm::ModelLoadState::downloading(0.425));
  settle();
  EXPECT_TRUE(shown(one("modelDownloading")));
  // 42.5 percent must read 42%, not 43%.
  EXPECT_EQ(one("modelDownloadPercent")->property("text").toString(), "42%");
  manager->setModelState(llm::ModelLoadState::error("weights missing"));
  settle();
  QQuickItem* error = one("modelError");
  ASSERT_TRUE(shown(error));
  EXPECT_EQ(one("statusText", error)->property("text").toString(), "Error");
  // The failure's own text shows under the status, not only on hover.
  QQuickItem* reason = one("modelErrorText");
  ASSERT_TRUE(shown(reason));
  EXPECT_EQ(reason->property("text").toString(), "weights missing");
  manager->setModelState(llm::ModelLoadState::ready());
  settle();
  EXPECT_FALSE(shown(reason));
  // The licence button only raises the window's flag.
  QQuickItem* licences = one("modelLicensesButton");
  // The returned colour is ignored; the call is here for the picture that centre() can save.
  centre(licences);
  click(licences);
  EXPECT_TRUE(window_->property("showModelLicenses").toBool());
  window_->setProperty("showModelLicenses", false);
  settle();
  // Five rows, the stored one selected.
  QQuickItem* picker = one("picker", one("builtinModelPicker"));
  EXPECT_EQ(picker->property("count").toInt(), 5);
  EXPECT_EQ(picker->property("currentIndex").toInt(), 0);
  // The Llama attribution heads only a Llama model.
  EXPECT_FALSE(shown(one("builtWithLlama"))) << "a Qwen model";
  // Written straight to the store with no new show(), so the attribution has to follow the setting
  // while the page is open.
  store.setString(keys::llmModel, "llama3.2");
  settle();
  EXPECT_TRUE(shown(one("builtWithLlama")));
  store.setString(keys::llmModel, "deepseek-r1-8b");
  settle();
  EXPECT_FALSE(shown(one("builtWithLlama")));
}

TEST_F(AiTabView, OutputLanguageNotesAndDetailLevel) {
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "builtin");
  // Not a listed language, so the picker must show no selection (index -1) rather than fall back
  // to a row.
  store.setString(keys::summaryLanguage, "xx");
  // The capital matters: "Detailed" matches no level, while "detailed", stored at the end of the
  // test, does and brings up the description.
  store.setString(keys::summaryDetailLevel, "Detailed");
  for (auto key : {keys::autoGenerateTitle, keys::autoGenerateSummary, keys::autoGenerateTags,
                   keys::autoGenerateSentiment}) {
    store.setBool(key, false);
  }
  show();
  QQuickItem* language = one("picker", one("outputLanguagePicker"));
  EXPECT_EQ(language->property("count").toInt(), 101);
  EXPECT_EQ(language->property("currentIndex").toInt(), -1);
  // The popup is opened first so that its rows exist and are visible. It is a QML type, hence the
  // call by name.
  QMetaObject::invokeMethod(language->property("popup").value<QObject*>(), "open");
  settle();
  int dividers = 0;
  // Searches the whole window, because an open popup is parented to the window's overlay and not
  // to the page.
  for (QQuickItem* row : itemsNamed(view_->contentItem(), "pickerRow")) {
    if (!row->isVisible()) continue;
    for (QQuickItem* d : itemsNamed(row, "divider")) dividers += d->isVisible();
  }
  EXPECT_EQ(dividers, 1) << "one divider, after \"Auto (match transcript)\"";
  QMetaObject::invokeMethod(language->property("popup").value<QObject*>(), "close");
  settle();

  QQuickItem* level = one("picker", one("detailLevelPicker"));
  EXPECT_TRUE(shown(level)) << "the level stays with every generation switch off";
  EXPECT_EQ(level->property("currentIndex").toInt(), -1);
  EXPECT_FALSE(shown(one("detailLevelDescription")));
  EXPECT_EQ(shownCount("note"), 4);

  store.setString(keys::llmProvider, "external");
  settle();
  // One of the four notes belongs to the built-in provider and disappears with it.
  EXPECT_EQ(shownCount("note"), 3);
  store.setString(keys::summaryDetailLevel, "detailed");
  settle();
  EXPECT_TRUE(shown(one("detailLevelDescription")));
}

TEST_F(AiTabView, PromptEditorsWriteEachChangeAndResetShowsAtOnce) {
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::summaryDetailLevel, "detailed");
  show();
  QQuickItem* analysis = one("analysisPromptEditors");
  QQuickItem* system = one("systemPromptEditor", analysis);
  EXPECT_EQ(system->property("font").value<QFont>().family(), "monospace");
  // Changing the property stands in for typing; the editor must pass the change on to the store.
  system->setProperty("text", QString());
  settle();
  EXPECT_EQ(store.string(keys::combinedSystemPrompt), "") << "an empty prompt is accepted";
  click(one("resetPromptsButton", analysis));
  settle();
  // Reads the editor rather than the store: the 240 characters of the default prompt must be
  // visible straight after the reset.
  EXPECT_EQ(system->property("text").toString().size(), 240);
  // The groups start closed.
  EXPECT_FALSE(shown(one("titlePromptEditors")));
  click(one("disclosureHeader", one("titlePrompts")));
  settle();
  EXPECT_TRUE(shown(one("titlePromptEditors")));
}

}  // namespace
}  // namespace mirel::ui::settings::test
