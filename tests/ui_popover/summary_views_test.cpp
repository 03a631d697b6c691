// The AI Summary tab and both session menus inside MenuBarView.qml on the
// offscreen platform, read from the items a user sees: they load without a
// QML warning, outside text stays plain, the notice's button opens the AI
// settings, the menus list their items, and the grabs.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>

#include "ai_fixture.h"
#include "loopback_listener.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

namespace mirel::ui::popover {
namespace {

// Tests prepare the store through f, then call show() once and select() for each session they look
// at. After that they read items by object name and act through click().
class SummaryViews : public testing::Test {
 protected:
  explicit SummaryViews(bool llm = true) : f(llm) {}
  void SetUp() override {
    test::offscreenApp();
    // Collecting starts before any view exists, so warnings from loading the QML count too.
    warnings_ = std::make_unique<test::QtWarnings>();
  }
  void TearDown() override {
    // The view goes first, so that warnings raised while its items are destroyed are still
    // collected before the check.
    view_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  void show() {
    auto& m = f.build();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 600);
    // Initial properties are applied while the root object is created, so they must be set before
    // setSource().
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    std::string errors;
    for (const auto& e : view_->errors()) errors += e.toString().toStdString() + "\n";
    // A failed load leaves show() here with the QML errors in the message. An ASSERT in a helper
    // returns from the helper only, not from the test that called it.
    ASSERT_TRUE(errors.empty()) << errors;
    view_->show();
    settle();
  }
  // Call after show(). The session is read from the store each time, so changes stored since the
  // last selection are picked up.
  void select(const base::Uuid& id) {
    f.model->setSelectedSession(f.store->loadSession(id));
    f.model->setSelectedDetailTab(SessionDetailTab::summary);
    settle();
  }
  // Five passes of at most 20 ms each, about 100 ms in all, and a pass ends early when nothing is
  // pending. Several passes let events posted by earlier ones run. This does not wait for work on
  // another thread; tests use waitForGenerations() or until() for that.
  void settle() {
    for (int n = 0; n < 5; ++n) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Gives the first match. A missing item fails the test without stopping it and yields null.
  QQuickItem* item(const char* name) {
    auto found = test::itemsNamed(view_->rootObject(), name);
    EXPECT_FALSE(found.isEmpty()) << name;
    return found.isEmpty() ? nullptr : found[0];
  }
  // The item has to exist even when the answer is false: EXPECT_FALSE(visible(...)) also fails if
  // nothing has that name. Hidden parts must therefore stay in the item tree.
  bool visible(const char* name) {
    QQuickItem* i = item(name);
    return i && i->isVisible();
  }
  void click(QQuickItem* i) {
    settle();
    view_->grabWindow();  // lays out what just turned visible
    // Scene coordinates serve as the window position for both events, which are delivered
    // synchronously by sendEvent().
    const QPointF p = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    QMouseEvent press(QEvent::MouseButtonPress, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &release);
    settle();
  }
  // A grab is in device pixels while items use logical ones: at a ratio of 2, a centre at (100,
  // 40) is read at (200, 80).
  QPoint centreOf(QQuickItem* i, const QImage& image) {
    const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    return (c * image.devicePixelRatio()).toPoint();
  }
  // Writes nothing unless MIREL_SCREENSHOT_DIR is set, so ordinary runs leave no files.
  void keep(const QImage& image, const char* name) {
    const QByteArray dir = qgetenv("MIREL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) image.save(QString::fromUtf8(dir) + "/" + name + ".png");
  }
  // The texts of the open menu's items, "---" for dividers.
  QStringList menuTexts(QObject* menu) {
    QStringList texts;
    const int count = menu->property("count").toInt();
    for (int i = 0; i < count; ++i) {
      QQuickItem* entry = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
      // Positions without an item are skipped, so an index in the result can be lower than the
      // menu's own index.
      if (!entry) continue;
      const QString text = entry->property("text").toString();
      texts << (entry->objectName() == "menuDivider" ? QStringLiteral("---") : text);
    }
    return texts;
  }

  // Declared first and so destroyed last: the view holds a raw pointer to the model that f builds.
  test::AiFixture f;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<test::QtWarnings> warnings_;
};

class SummaryViewsAiOff : public SummaryViews {
 protected:
  SummaryViewsAiOff() : SummaryViews(false) {}
};

TEST_F(SummaryViewsAiOff, TheNoticeOpensTheAiSettings) {
  int opens = 0;
  f.opener.setHook([&] { ++opens; });
  const auto s = f.withWords("S", 60);
  show();
  select(s.id);
  ASSERT_TRUE(visible("summaryTabContent"));
  EXPECT_TRUE(visible("aiDisabledNotice"));
  EXPECT_EQ(item("aiDisabledText")->property("text").toString(), "AI features disabled");
  EXPECT_FALSE(visible("summaryInstructionsSection"));
  EXPECT_FALSE(visible("summaryPlaceholder"));
  click(item("enableInSettingsButton"));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(f.opener.pendingTab(), "ai");
}

TEST_F(SummaryViews, PlaceholderButtonAndItsGrab) {
  // The two sessions sit on either side of the 50-word limit, so the same placeholder shows its
  // text for one and its button for the other.
  const auto short49 = f.withWords("Short", 49);
  const auto s = f.withWords("S", 50);
  show();
  select(short49.id);
  ASSERT_TRUE(visible("summaryPlaceholder"));
  EXPECT_TRUE(visible("summaryInstructionsSection"));
  EXPECT_EQ(item("tooShortText")->property("text").toString(), "Transcript too short (minimum 50 words)");
  EXPECT_FALSE(visible("generateSummaryButton"));

  select(s.id);
  ASSERT_TRUE(visible("generateSummaryButton"));
  EXPECT_FALSE(visible("tooShortText"));
  EXPECT_EQ(item("noSummaryText")->property("text").toString(), "No summary generated yet");
  const QImage grab = view_->grabWindow();
  keep(grab, "summary-placeholder");
  QQuickItem* button = item("generateSummaryButton");
  const QColor accent = shared::Theme().accent();
  // The label covers the very centre: the fill is read on the centre line,
  // in the middle of the padding before the label.
  const double padding = button->property("leftPadding").toDouble();
  // With a left padding of 12, for example, this is x = 6 at half the button's height, which the
  // label does not reach.
  const QPointF fillPoint = button->mapToScene(QPointF(padding / 2, button->height() / 2));
  EXPECT_EQ(grab.pixelColor((fillPoint * grab.devicePixelRatio()).toPoint()).rgb(), accent.rgb())
      << "the prominent button's fill";
  // The label may cover this pixel, so it is only required to differ from the background.
  EXPECT_NE(grab.pixelColor(centreOf(button, grab)).rgb(), shared::Theme().background().rgb());

  // Pressed: "Generating..." until the task ends, then the summary.
  f.service->hold();
  click(button);
  // The second click lands while the first generation is held and must not start another; the
  // count of 1 below proves it.
  click(button);
  // Waits until the service has been called, so the label is read while the task is certainly
  // running.
  ASSERT_TRUE(f.service->waitForGenerations(1));
  settle();
  EXPECT_EQ(item("generateSummaryLabel")->property("text").toString(), "Generating...");
  f.service->release();
  // The result reaches the items through the event loop, so each try settles before it looks.
  ASSERT_TRUE(f.until([&] {
    settle();
    return visible("summaryArea");
  }));
  EXPECT_EQ(f.service->generations(), 1u);
  EXPECT_EQ(item("summaryText")->property("text").toString(), "- Budget approved");
}

TEST_F(SummaryViews, SummaryIsPlainTextAndFetchesNothing) {
  // The listener stands in for a remote image host. If the summary were drawn as rich text, Qt
  // would request the image and the listener would count a connection.
  LoopbackListener server;
  const std::string img = "<img src=\"http://127.0.0.1:" + std::to_string(server.port()) + "/p\">";
  auto s = f.withWords("S", 60);
  std::string lines;
  while (lines.size() < 1000000) lines += "A line of the summary that goes on for a while.\n";
  // The tag comes first, so it lies in the part shown without scrolling. Each line is 48
  // characters, so the loop stops after 20834 lines, at 1000032 characters.
  f.store->updateSummary(s.id, img + "\n" + lines);
  show();
  select(s.id);
  ASSERT_TRUE(visible("summaryArea"));
  EXPECT_FALSE(visible("summaryPlaceholder"));
  QQuickItem* text = item("summaryText");
  EXPECT_TRUE(text->property("text").toString().startsWith(QString::fromStdString(img)));
  EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
  QQuickItem* scroll = item("summaryScroll");
  EXPECT_GT(scroll->property("contentHeight").toDouble(), scroll->height()) << "a long summary scrolls";
  const QImage grab = view_->grabWindow();
  keep(grab, "summary-text");
  // The summary area holds more than its background.
  QQuickItem* area = item("summaryArea");
  const QRectF r = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
  // The reference colour is taken near the bottom left corner, 2 across and 3 up.
  const QColor background = grab.pixelColor((r.topLeft() + QPointF(2, r.height() - 3)).toPoint());
  int other = 0;
  // Samples every second pixel both ways and stays 2 inside the edges, so a border does not count
  // as text.
  for (int y = int(r.top()) + 2; y < int(r.bottom()) - 2; y += 2)
    for (int x = int(r.left()) + 2; x < int(r.right()) - 2; x += 2)
      if (grab.pixelColor(x, y) != background) ++other;
  EXPECT_GT(other, 20);
  settle();
  EXPECT_EQ(server.accepted(), 0) << "an image in the summary was fetched";
}

TEST_F(SummaryViews, InstructionsGroupOpensAndSaves) {
  const auto s = f.withWords("S", 60);
  show();
  select(s.id);
  ASSERT_TRUE(visible("summaryInstructionsSection"));
  EXPECT_FALSE(visible("summaryInstructionsContent"));
  click(item("summaryInstructionsToggle"));
  ASSERT_TRUE(visible("summaryInstructionsContent"));
  EXPECT_FALSE(visible("saveSummaryInstructions"));
  // Set through the view model rather than typed, so settle() is needed before the buttons reflect
  // it.
  f.model->summaryTab()->setInstructionsText("  list actions  ");
  settle();
  ASSERT_TRUE(visible("saveSummaryInstructions"));
  EXPECT_TRUE(visible("clearSummaryInstructions"));
  keep(view_->grabWindow(), "summary-instructions");
  click(item("saveSummaryInstructions"));
  EXPECT_EQ(f.store->loadSession(s.id)->summaryPromptRefinement, "list actions");
  EXPECT_TRUE(visible("summaryInstructionsCheckMark"));
}

TEST_F(SummaryViews, BothMenusListTheirItems) {
  auto s = f.withWords("S", 60);
  f.store->updateSummary(s.id, "Notes");
  show();
  select(s.id);
  QQuickItem* button = item("sessionActionsMenuButton");
  ASSERT_TRUE(button && button->isVisible());
  click(button);
  QObject* menu = button->property("menu").value<QObject*>();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(menu->property("opened").toBool());
  // The order is checked exactly. "Regenerate Summary" appears because a summary is stored. There
  // is no "Transcribe..." entry at this point; it is expected further down, once the session has
  // an audio path and the catalogue a model.
  EXPECT_EQ(menuTexts(menu), (QStringList{"Copy Transcript", "Rename...", "---", "Generate All", "Generate Title",
                                          "Regenerate Summary", "Generate Tags", "Analyze Sentiment", "---",
                                          "Delete"}));
  // A running title shows its hourglass label, disabled, at once.
  f.service->hold();
  // Started directly rather than by choosing the entry, so the menu stays open and its label has
  // to change in place.
  f.model->aiTasks()->start(AiTask::title, s);
  settle();
  EXPECT_TRUE(menuTexts(menu).contains("Generating Title..."));
  QMetaObject::invokeMethod(menu, "close");
  f.service->release();
  ASSERT_TRUE(f.settled());

  // A model's name is plain text in the Transcribe... submenu.
  LoopbackListener server;
  const QString img = QStringLiteral("<img src=\"http://127.0.0.1:%1/m\">").arg(server.port());
  f.catalogue.rows = {{"custom", img.toStdString()}};
  f.store->updateTranscriptionModel(s.id, "custom");
  // Loaded afresh because s is older than the stored changes, and saving it would put the old
  // values back.
  auto withAudio = *f.store->loadSession(s.id);
  withAudio.audioFilePath = "/a.m4a";
  f.store->saveSession(withAudio);
  f.model->setSelectedSession(f.store->loadSession(s.id));
  click(button);
  ASSERT_TRUE(menu->property("opened").toBool());
  EXPECT_TRUE(menuTexts(menu).contains("Transcribe..."));
  QQuickItem* holder = nullptr;
  // Counting from 0, "Transcribe..." follows "Copy Transcript" and "Rename...". The text check
  // below guards this index.
  QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, holder), Q_ARG(int, 2));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->property("text").toString(), "Transcribe...");
  // A submenu appears in its parent as an ordinary item whose subMenu property holds the real
  // menu.
  QObject* transcribe = holder->property("subMenu").value<QObject*>();
  ASSERT_TRUE(transcribe);
  QQuickItem* entry = nullptr;
  QMetaObject::invokeMethod(transcribe, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, 0));
  ASSERT_TRUE(entry);
  // The inner text item is examined because its textFormat decides whether markup is interpreted.
  const auto texts = test::itemsNamed(entry, "menuItemText");
  ASSERT_EQ(texts.size(), 1);
  EXPECT_EQ(texts[0]->property("text").toString(), img);
  EXPECT_EQ(texts[0]->property("textFormat").toInt(), Qt::PlainText);
  // Opening the submenu puts the name on show, so a fetch would have its chance before the
  // listener is checked.
  QMetaObject::invokeMethod(transcribe, "open");
  settle();
  QMetaObject::invokeMethod(menu, "close");
  settle();
  EXPECT_EQ(server.accepted(), 0) << "an image in a model's name was fetched";

  // The live menu of a finished recording.
  f.model->clearSelectedSession();
  // With no session selected, the live transcript is given the id of the stored session, which
  // makes the live menu button available.
  f.transcript->sessionId.set(s.id);
  settle();
  QQuickItem* live = item("liveActionsMenuButton");
  ASSERT_TRUE(live && live->isVisible());
  click(live);
  QObject* liveMenu = live->property("menu").value<QObject*>();
  ASSERT_TRUE(liveMenu && liveMenu->property("opened").toBool());
  EXPECT_TRUE(menuTexts(liveMenu).contains("Copy Transcript"));
  EXPECT_TRUE(menuTexts(liveMenu).contains("Delete"));
  QMetaObject::invokeMethod(liveMenu, "close");
  settle();
}

}  // namespace
}  // namespace mirel::ui::popover
