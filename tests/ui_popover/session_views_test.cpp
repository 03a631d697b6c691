// The session detail and the live panel inside MenuBarView.qml on the
// offscreen platform, read from the items a user sees: they load without a
// QML warning, outside text stays plain (no image is fetched), the buttons
// act, the live transcript follows its end, and the grabs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>

#include "session_fixture.h"
#include "loopback_listener.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/popover/popover_keys.h"
#include "ui/shared/qml_imports.h"

namespace mirel::ui::popover {
namespace {

using State = session::Session::ProcessingState;

// Waits for a condition that only comes true once the event loop has run. It makes up to 250
// rounds of at most 20 ms, so the cap is about five seconds, and less when there are no events to
// process, because processEvents then returns early.
bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // One more look after the last round, or a condition that round made true would be reported as
  // false.
  return done();
}

// Fixture that loads the real QML view over a session fixture and drives it with synthetic mouse
// and key events. A test first fills f (stored sessions, catalogue rows, clipboard choice), then
// calls show(), which builds the model and the view; f.model, item() and click() are used after
// that. TearDown() fails a test that raised a Qt warning.
class SessionViews : public testing::Test {
 protected:
  void SetUp() override {
    test::offscreenApp();
    // Collecting starts before a view exists, so warnings raised while the QML loads count as
    // well.
    warnings_ = std::make_unique<test::QtWarnings>();
  }
  // The order matters: the key handler was given the view, so it goes first, and the view goes
  // before the check so that warnings from its destruction are caught too.
  void TearDown() override {
    keys_.reset();
    view_.reset();
    EXPECT_TRUE(warnings_->all().empty()) << warnings_->first();
    warnings_.reset();
  }
  void show() {
    // The model belongs to f, not to the view. It stays alive until the fixture is destroyed,
    // after TearDown() has dropped the view that reads it.
    auto& m = f.build();
    view_ = std::make_unique<QQuickView>();
    shared::addImportPaths(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(500, 500);
    // Initial properties apply while the root object is being created, so they have to be set
    // before setSource(). Set later, the bindings on viewModel would first run without a model and
    // raise warnings.
    view_->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view_->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    // A load error stops show() here with the QML message; front() is evaluated only when the list
    // is not empty.
    ASSERT_TRUE(view_->errors().isEmpty()) << view_->errors().front().toString().toStdString();
    keys_ = std::make_unique<PopoverKeys>(m, *view_);
    view_->show();
    QCoreApplication::processEvents();
  }
  // Looks an item up by name below the root and takes the first match. A missing name fails the
  // test without ending it and gives nullptr; prop() and format() dereference the result, so they
  // need a name that exists.
  QQuickItem* item(const char* name) {
    auto found = test::itemsNamed(view_->rootObject(), name);
    EXPECT_FALSE(found.isEmpty()) << name;
    return found.isEmpty() ? nullptr : found[0];
  }
  // isVisible() is the effective state: an item inside a hidden tab counts as hidden even if its
  // own flag is set. A misspelt name cannot satisfy EXPECT_FALSE(visible(...)) unnoticed, because
  // item() records a failure of its own.
  bool visible(const char* name) {
    QQuickItem* i = item(name);
    return i && i->isVisible();
  }
  QString prop(const char* name, const char* property) { return item(name)->property(property).toString(); }
  int format(const char* name) { return item(name)->property("textFormat").toInt(); }
  // Sends a left press and release straight to the window, at the item's centre or at a point
  // given in the item's own coordinates. The layout is settled first, since the scene position is
  // computed from the item's current geometry.
  void click(QQuickItem* i, std::optional<QPointF> local = std::nullopt) {
    settleLayout();
    const QPointF p = i->mapToScene(local.value_or(QPointF(i->width() / 2, i->height() / 2)));
    QMouseEvent press(QEvent::MouseButtonPress, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &press);
    // The release names the left button as its cause but reports no button as still held, which is
    // how a real click ends.
    QMouseEvent release(QEvent::MouseButtonRelease, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &release);
    QCoreApplication::processEvents();
  }
  // Items that just turned visible are laid out on the next frames.
  void settleLayout() {
    // Five rounds of at most 20 ms, so at most about 100 ms.
    for (int n = 0; n < 5; ++n) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Searches below one named parent, for names where it matters which part of the view holds the
  // item, such as the sentiment title of the summary tab.
  QQuickItem* itemIn(const char* parent, const char* name) {
    auto found = test::itemsNamed(item(parent), name);
    EXPECT_FALSE(found.isEmpty()) << parent << "/" << name;
    return found.isEmpty() ? nullptr : found[0];
  }
  // Item positions are in logical pixels and the grab is in device pixels. With a ratio of 2, a
  // centre at (100, 50) is read from the image at (200, 100).
  QPoint centreOf(QQuickItem* i, const QImage& image) {
    const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    return (c * image.devicePixelRatio()).toPoint();
  }
  // Grabs are written only when MIREL_SCREENSHOT_DIR is set and not empty; otherwise this does
  // nothing and the test runs the same.
  void keep(const QImage& image, const char* name) {
    const QByteArray dir = qgetenv("MIREL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) image.save(QString::fromUtf8(dir) + "/" + name + ".png");
  }

  // Declared first and therefore destroyed last, because the view and the key handler refer to the
  // model it owns.
  test::SessionFixture f;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<PopoverKeys> keys_;
  std::unique_ptr<test::QtWarnings> warnings_;
};

// Puts markup in every text that comes from outside (name, transcript, summary, speaker and
// sentiment) and checks that it is shown letter for letter. The image points at a listener in this
// process, so rendering it as rich text would show up as a connection.
TEST_F(SessionViews, DetailShowsOutsideTextAsPlainTextAndFetchesNothing) {
  LoopbackListener server;
  const std::string img = "<img src=\"http://127.0.0.1:" + std::to_string(server.port()) + "/p\">";
  auto s = f.stored("<b>x</b>", State::completed, "<i>said</i> " + img);
  f.store->updateSummary(s.id, "Summary " + img);
  f.store->updateSpeakerSentiments(s.id, {{"<b>Bob</b>", "<i>positive</i>"}, {"overall", "POSITIVE"}});
  // Set ahead of show(), where the model is built, so that the copy buttons reach the clipboard
  // the test reads back.
  f.realClipboard = true;
  show();
  // The session is loaded again so that the selection includes the summary and sentiments written
  // after stored() returned s.
  f.model->setSelectedSession(f.store->loadSession(s.id));
  ASSERT_TRUE(visible("detailView"));
  EXPECT_FALSE(visible("liveView"));
  EXPECT_EQ(prop("detailName", "text"), "<b>x</b>");
  EXPECT_EQ(format("detailName"), Qt::PlainText);
  EXPECT_TRUE(visible("transcriptTabContent"));
  EXPECT_EQ(prop("transcriptText", "text"), QString::fromStdString("<i>said</i> " + img));
  EXPECT_EQ(format("transcriptText"), Qt::PlainText);
  EXPECT_FALSE(visible("processingStatusRow"));
  EXPECT_FALSE(visible("audioPlayerSection"));
  const auto parts = test::itemsNamed(view_->rootObject(), "sessionInfoPart");
  // The size is asserted first because the next lines index into the list.
  ASSERT_EQ(parts.size(), 5);
  EXPECT_EQ(parts[2]->property("text").toString(), "Microphone");
  // Words are split at white space and the markup counts as text: "<i>said</i>", "<img" and the
  // src part make three.
  EXPECT_EQ(parts[4]->property("text").toString(), "3 words");

  // Copy Transcript puts the transcript on the clipboard.
  ASSERT_TRUE(visible("copyTranscriptButton"));
  EXPECT_EQ(item("copyTranscriptButton")->property("helpText").toString(), "Copy Transcript");
  click(item("copyTranscriptButton"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString("<i>said</i> " + img));

  // The summary tab: the text and the capsules as they are.
  f.model->setSelectedDetailTab(SessionDetailTab::summary);
  EXPECT_TRUE(visible("summaryTabContent"));
  EXPECT_FALSE(visible("transcriptTabContent"));
  EXPECT_EQ(prop("summaryText", "text"), QString::fromStdString("Summary " + img));
  EXPECT_EQ(format("summaryText"), Qt::PlainText);
  // The title is looked up inside the summary tab, so a sentiment title elsewhere in the view
  // cannot stand in for it.
  EXPECT_TRUE(itemIn("summaryTabContent", "sentimentTitle")->isVisible());
  const auto capsules = test::itemsNamed(item("summaryTabContent"), "sentimentCapsule");
  ASSERT_EQ(capsules.size(), 2);
  EXPECT_EQ(capsules[0]->property("keyText").toString(), "<b>Bob</b>");
  EXPECT_EQ(capsules[0]->property("labelText").toString(), "<i>positive</i>");
  // The known key "overall" and the known label "POSITIVE" get display names, while the unknown
  // speaker and label above pass through unchanged.
  EXPECT_EQ(capsules[1]->property("keyText").toString(), "Overall");
  EXPECT_EQ(capsules[1]->property("labelText").toString(), "Positive");
  // Goes two levels down, from capsule to row to part. Parts without a textFormat property are
  // skipped, since an invalid value would read as 0, which equals Qt::PlainText.
  for (QQuickItem* capsule : capsules) {
    for (QQuickItem* row : capsule->childItems())
      for (QQuickItem* part : row->childItems())
        if (part->property("textFormat").isValid()) EXPECT_EQ(part->property("textFormat").toInt(), Qt::PlainText);
  }
  click(item("copySummaryButton"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString("Summary " + img));
  // Grabbing renders the whole scene, so the summary text has really been drawn before the
  // listener is checked.
  const QImage grab = view_->grabWindow();
  keep(grab, "session-detail-summary");
  // Images load asynchronously, so a count of zero directly after the grab would prove little.
  // These rounds give a request the chance to arrive.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(server.accepted(), 0) << "an image in outside text was fetched";

  // Back returns to the browser.
  click(item("detailBack"));
  EXPECT_TRUE(visible("browser"));
  // Going back also resets the tab: summary was selected above, and the next session opens on its
  // transcript.
  EXPECT_EQ(f.model->selectedDetailTab(), SessionDetailTab::transcript);
}

// The progress row has two sources: first the state saved with the session, which offers no
// cancel, then a running retranscription, which does.
TEST_F(SessionViews, ProcessingDetailShowsTheRowAndCancel) {
  auto s = f.stored("Proc", State::processing);
  f.store->updateProcessingState(s.id, State::processing, "<b>Diarizing</b>");
  show();
  f.model->setSelectedSession(f.store->loadSession(s.id));
  // The summary tab is chosen on purpose: while the session is processing, the transcript has to
  // show in spite of that choice.
  f.model->setSelectedDetailTab(SessionDetailTab::summary);
  ASSERT_TRUE(visible("processingStatusRow"));
  EXPECT_TRUE(visible("transcriptTabContent")) << "processing shows the transcript";
  EXPECT_FALSE(visible("summaryTabContent"));
  EXPECT_FALSE(visible("editTranscriptButton"));
  auto* row = item("processingStatusRow");
  const auto texts = test::itemsNamed(row, "progressText");
  ASSERT_EQ(texts.size(), 1);
  EXPECT_EQ(texts[0]->property("text").toString(), "<b>Diarizing</b>");
  EXPECT_EQ(texts[0]->property("textFormat").toInt(), Qt::PlainText);
  // The stored processing state alone gives nothing to cancel, so the button exists but stays
  // hidden.
  EXPECT_FALSE(test::itemsNamed(row, "cancelTranscriptionButton")[0]->isVisible());

  // Clears the first source and selects the session afresh, so that what the row shows next can
  // come only from the retranscription.
  f.store->updateProcessingState(s.id, State::none);
  f.model->setSelectedSession(f.store->loadSession(s.id));
  f.retranscription.set(s.id, "Loading audio...");
  // The text item found earlier is read again without a new lookup: the row updates in place.
  EXPECT_EQ(texts[0]->property("text").toString(), "Loading audio...");
  QQuickItem* cancel = test::itemsNamed(row, "cancelTranscriptionButton")[0];
  ASSERT_TRUE(cancel->isVisible());
  click(cancel);
  // The fixture counts the calls, so this also shows that one click cancels once. With the status
  // gone, the row hides again.
  EXPECT_EQ(f.retranscription.cancels, 1);
  EXPECT_FALSE(row->isVisible());
}

// Follows a rename from the typed keys through the model's edited name to the title on screen and
// the name in the store.
TEST_F(SessionViews, TheRenameEditorSavesWhatIsTyped) {
  auto s = f.stored("Old name", State::none);
  show();
  f.model->setSelectedSession(f.store->loadSession(s.id));
  EXPECT_FALSE(visible("sessionNameEditor"));
  f.model->setEditingSessionName(true);  // as the actions menu's Rename... does
  ASSERT_TRUE(visible("sessionNameEditor"));
  EXPECT_FALSE(visible("sessionTitleBlock"));
  QQuickItem* field = item("sessionNameField");
  EXPECT_EQ(field->property("text").toString(), "Old name");
  EXPECT_EQ(field->property("placeholderText").toString(), "Session name");
  // The click gives the field keyboard focus. The key events below go to the window, which passes
  // them to whichever item has focus.
  click(field);
  // Emptied first, or the typed letters would be added to "Old name".
  field->setProperty("text", QString());
  for (QChar c : QStringLiteral("Board")) {
    // The key code is 0 because a text field inserts the text carried by the event, not the code.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(view_.get(), &press);
  }
  // The model follows every keystroke, before anything is saved.
  EXPECT_EQ(f.model->editedSessionName(), "Board");
  click(item("saveSessionNameButton"));
  EXPECT_FALSE(visible("sessionNameEditor"));
  EXPECT_EQ(prop("detailName", "text"), "Board");
  // Read back from the store, because the title alone could be right while nothing was saved.
  EXPECT_EQ(f.store->loadSession(s.id)->name, "Board");
  // A session without sentiments shows no sentiment section on its summary tab.
  f.model->setSelectedDetailTab(SessionDetailTab::summary);
  EXPECT_FALSE(itemIn("summaryTabContent", "sentimentTitle")->isVisible());
  // No summary was stored either, so there is nothing to copy.
  EXPECT_FALSE(visible("copySummaryButton"));
}

// Drives the live panel by setting the transcript's observable values one at a time and reads the
// panel after each change, without reloading the view.
TEST_F(SessionViews, RecordingPanelTogglesAndItsGrab) {
  auto s = f.stored("Rec", State::none, "");
  show();
  f.transcript->sessionId.set(s.id);
  // The recording starts at the fixture's own clock time, which is why the elapsed time below is
  // exactly 0:00.
  f.transcript->recordingStartTime.set(f.clock);
  f.transcript->isListening.set(true);
  ASSERT_TRUE(visible("liveView"));
  EXPECT_FALSE(visible("detailView"));
  EXPECT_TRUE(visible("recordingDot"));
  EXPECT_EQ(prop("recordingText", "text"), "Recording...");
  // The disk refused the journal: the panel says the recording is in memory only.
  f.transcript->isKeptInMemoryOnly.set(true);
  EXPECT_EQ(prop("recordingText", "text"), "Recording (in memory only: the disk is full)...");
  f.transcript->isKeptInMemoryOnly.set(false);
  EXPECT_EQ(prop("recordingText", "text"), "Recording...");
  EXPECT_EQ(prop("elapsedTime", "text"), "0:00");
  // While recording there is no way back to the browser; the button appears for a completed
  // session, as the test of the completed panel checks.
  EXPECT_FALSE(visible("liveBack"));
  EXPECT_FALSE(visible("liveTranscriptFooter"));
  EXPECT_EQ(prop("screenRecordingToggle", "symbol"), "video");
  EXPECT_EQ(prop("screenRecordingToggle", "helpText"), "Start screen recording");
  EXPECT_TRUE(item("screenRecordingToggle")->isEnabled());
  click(item("screenRecordingToggle"));
  click(item("audioSavingToggle"));
  // The fixture logs each request as a name and its new value, so the order and the number of
  // clicks are checked together.
  EXPECT_EQ(f.toggles, (std::vector<std::string>{"screen:1", "audio:1"}));
  // The icon and help text follow the recorder's state, which is set by hand here because the
  // toggles above were only logged.
  f.recorder->setRecording(true);
  EXPECT_EQ(prop("screenRecordingToggle", "symbol"), "video.fill");
  EXPECT_EQ(prop("screenRecordingToggle", "helpText"), "Stop screen recording");

  // The lambda is called on the spot, only to fill a segment's text inside the argument.
  f.transcript->appendSegment([] {
    session::TranscriptSegment seg;
    seg.text = "first words";
    return seg;
  }());
  // The footer was hidden while there were no words. "first words" makes it appear with a count of
  // 2.
  EXPECT_TRUE(visible("liveTranscriptFooter"));
  EXPECT_EQ(prop("liveWordCount", "text"), "2 words");

  const QImage grab = view_->grabWindow();
  keep(grab, "live-recording");
  // The dot is the theme's red: full red, well below it in green and blue.
  const QColor dot = grab.pixelColor(centreOf(item("recordingDot"), grab));
  // The limits allow for small shade differences: with red at 255, green and blue must each be
  // below 165, so white, grey or orange with strong green fails.
  EXPECT_GT(dot.red(), 200) << dot.name().toStdString();
  EXPECT_LT(dot.green(), dot.red() - 90) << dot.name().toStdString();
  EXPECT_LT(dot.blue(), dot.red() - 90) << dot.name().toStdString();
}

// Opens a long transcript, which must stay at its top, then adds a segment, which must scroll it
// to the end, and then pending text, which must not move it.
TEST_F(SessionViews, LiveTranscriptScrollsToItsEndOnChangesOnly) {
  auto s = f.stored("Rec", State::none, "");
  // Eighty lines overflow the 500 pixel window, so there is room to scroll. Each goes to the store
  // and to the live transcript, to keep the two in agreement.
  for (int i = 0; i < 80; ++i) {
    session::TranscriptSegment seg;
    seg.text = "Line number " + std::to_string(i) + " of the recording so far.";
    f.store->appendSegment(s.id, seg);
    f.transcript->appendSegment(seg);
  }
  show();
  f.transcript->sessionId.set(s.id);
  f.transcript->isListening.set(true);
  QQuickItem* scroll = item("liveTranscriptScrollView");
  ASSERT_TRUE(scroll->isVisible());
  // Gives an unwanted first scroll time to start before the position is checked.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_GT(scroll->property("contentHeight").toDouble(), 600);
  EXPECT_EQ(scroll->property("contentY").toDouble(), 0) << "no scroll on first display";

  session::TranscriptSegment seg;
  seg.text = "The newest line.";
  f.store->appendSegment(s.id, seg);
  f.transcript->appendSegment(seg);
  QQuickItem* text = item("liveTranscriptText");
  // The offscreen platform draws no frames to drive animations: the test
  // checks where the scroll goes, then finishes it.
  auto* animation = scroll->findChild<QObject*>("scrollToEnd");
  ASSERT_NE(animation, nullptr);
  // The scroll starts from the event loop some time after the append, so its start is waited for
  // rather than checked at once.
  ASSERT_TRUE(spinUntil([&] { return animation->property("running").toBool(); }));
  settleLayout();
  // The scroll position that puts the end of the text on the lower edge of the view. A text at y 0
  // that is 1000 high in a view 400 high gives 600. It is computed after settling, when the new
  // line has been laid out.
  const double bottom = text->y() + text->height() - scroll->height();
  // Guards against an empty proof: with a target near 0, the comparisons below would hold without
  // any scrolling.
  EXPECT_GT(bottom, 400);
  EXPECT_DOUBLE_EQ(animation->property("to").toDouble(), bottom);
  // complete() jumps to the end value and stops the animation, so the position can be compared
  // exactly.
  QMetaObject::invokeMethod(animation, "complete");
  EXPECT_DOUBLE_EQ(scroll->property("contentY").toDouble(), bottom);
  // The pending text below is no target: a new chunk moves nothing.
  f.transcript->isTranscribing.set(true);
  f.transcript->pendingText.set("still being transcribed");
  settleLayout();
  EXPECT_TRUE(item("livePendingText")->isVisible());
  // Both are needed: no new animation has started, and the position has not been changed directly
  // either.
  EXPECT_FALSE(animation->property("running").toBool());
  EXPECT_DOUBLE_EQ(scroll->property("contentY").toDouble(), bottom);
}

// The live panel after a recording has ended: isListening is never set, and the session is
// completed in the store. It covers the summary tab first without and then with a summary, then
// the transcript tab and the way back.
TEST_F(SessionViews, CompletedLivePanelWithSummaryAndWithout) {
  LoopbackListener server;
  const std::string img = "<img src=\"http://127.0.0.1:" + std::to_string(server.port()) + "/p\">";
  auto s = f.stored("<b>Live</b>", State::completed, "done text");
  f.store->updateSpeakerSentiments(s.id, {{"alice", "neutral"}});
  show();
  f.transcript->sessionId.set(s.id);
  f.model->setSelectedDetailTab(SessionDetailTab::summary);
  ASSERT_TRUE(visible("liveView"));
  EXPECT_TRUE(visible("liveBack"));
  EXPECT_TRUE(visible("liveActionsMenuButton"));
  EXPECT_TRUE(visible("liveSessionHeader"));
  EXPECT_EQ(prop("liveSessionName", "text"), "<b>Live</b>");
  EXPECT_EQ(format("liveSessionName"), Qt::PlainText);
  EXPECT_TRUE(visible("liveSummaryContent"));
  EXPECT_TRUE(visible("noSummaryPlaceholder"));
  EXPECT_TRUE(visible("liveEditTranscriptButton")) << "no summary: Edit stays";
  // Sentiments are shown even though there is no summary text yet.
  EXPECT_TRUE(visible("liveSentimentSection"));

  // Only the store is written; the panel has to pick up the summary without the session being
  // chosen again.
  f.store->updateSummary(s.id, "Live summary " + img);
  EXPECT_FALSE(visible("noSummaryPlaceholder"));
  EXPECT_EQ(prop("liveSummaryText", "text"), QString::fromStdString("Live summary " + img));
  EXPECT_EQ(format("liveSummaryText"), Qt::PlainText);
  // Once a summary fills this tab, the transcript's Edit button has no place on it.
  EXPECT_FALSE(visible("liveEditTranscriptButton"));
  keep(view_->grabWindow(), "live-completed-summary");

  f.model->setSelectedDetailTab(SessionDetailTab::transcript);
  EXPECT_TRUE(visible("liveTranscriptTab"));
  EXPECT_EQ(prop("liveSessionTranscriptText", "text"), "done text");
  // As in the detail test, a late image request gets time to reach the listener before the count
  // is read.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(server.accepted(), 0);

  click(item("liveBack"));
  EXPECT_TRUE(visible("browser"));
}

}  // namespace
}  // namespace mirel::ui::popover

namespace mirel::ui::popover {
namespace {

// Return in the rename field saves as the Save button does.
TEST_F(SessionViews, ReturnInTheRenameFieldSaves) {
  auto s = f.stored("Old name", State::none);
  show();
  f.model->setSelectedSession(f.store->loadSession(s.id));
  f.model->setEditingSessionName(true);
  ASSERT_TRUE(visible("sessionNameEditor"));
  QQuickItem* field = item("sessionNameField");
  // Focus must be in the field before typing, and Return has to reach the same field.
  click(field);
  field->setProperty("text", QString());
  for (QChar c : QStringLiteral("Budget")) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(view_.get(), &press);
  }
  // Unlike the letters, Return is recognised by its key code, so it is sent without text.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(view_.get(), &enter);
  QKeyEvent released(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(view_.get(), &released);
  // Work posted to the fixture's main queue does not run by itself; the test has to run it before
  // it looks at the outcome.
  f.queue.runPending();
  QCoreApplication::processEvents();
  EXPECT_FALSE(visible("sessionNameEditor"));
  EXPECT_EQ(f.store->loadSession(s.id)->name, "Budget");
  EXPECT_TRUE(f.model->hasSelection()) << "Return saved; it did not leave the session";
}

// A choice in the Transcribe... submenu closes the submenu and its menu.
TEST_F(SessionViews, ASubmenuChoiceClosesTheWholeMenu) {
  auto s = f.stored("Call", State::completed, "hello there");
  // The one catalogue row that the submenu will list, put in place before show() builds the model.
  f.catalogue.rows = {{"base", "Whisper Base"}};
  // The stored session is loaded, given an audio path and saved whole. The path is only a value
  // here; the test does not open the file.
  auto withAudio = *f.store->loadSession(s.id);
  withAudio.audioFilePath = "/a.m4a";
  f.store->saveSession(withAudio);
  show();
  f.model->setSelectedSession(f.store->loadSession(s.id));
  settleLayout();
  QQuickItem* button = item("sessionActionsMenuButton");
  ASSERT_TRUE(button && button->isVisible());
  click(button);
  QObject* menu = button->property("menu").value<QObject*>();
  ASSERT_TRUE(menu && menu->property("opened").toBool());
  QQuickItem* holder = nullptr;
  // Walks the menu until the entry with the wanted text is found. The menu type has no public C++
  // class, so its methods are called by name, and entries without that text, such as separators,
  // are passed over.
  for (int i = 0; i < menu->property("count").toInt() && !holder; ++i) {
    QQuickItem* it = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, it), Q_ARG(int, i));
    if (it && it->property("text").toString() == "Transcribe...") holder = it;
  }
  ASSERT_TRUE(holder);
  QObject* transcribe = holder->property("subMenu").value<QObject*>();
  ASSERT_TRUE(transcribe);
  // Opened directly instead of by hovering, which would depend on the menu's timing.
  QMetaObject::invokeMethod(transcribe, "open");
  // "opened" turns true only when the opening transition has ended, so it is waited for.
  ASSERT_TRUE(spinUntil([&] { return transcribe->property("opened").toBool(); }));
  QQuickItem* entry = nullptr;
  QMetaObject::invokeMethod(transcribe, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, 0));
  ASSERT_TRUE(entry);
  // As a press on the entry ends: the item is triggered.
  ASSERT_TRUE(QMetaObject::invokeMethod(entry, "triggered"));
  f.queue.runPending();
  // Both menus have to be gone; on failure the message tells which of the two stayed.
  EXPECT_TRUE(spinUntil([&] { return !menu->property("visible").toBool() && !transcribe->property("visible").toBool(); }))
      << "menu open: " << menu->property("visible").toBool()
      << ", submenu open: " << transcribe->property("visible").toBool();
  // Exactly one start, for the catalogue row's id and not its display name.
  ASSERT_EQ(f.retranscription.started.size(), 1u);
  EXPECT_EQ(f.retranscription.started[0].second, "base");
}

// Escape closes the innermost open thing: a picker's list, then the sheet
// it is on, then the popover.
TEST_F(SessionViews, EscapeClosesTheMenuThenTheSheetThenThePopover) {
  f.catalogue.rows = {{"base", "Whisper Base"}};
  show();
  // One full Escape stroke. The queue is run and the layout settled afterwards, so that what the
  // key caused has happened before the next check.
  const auto escape = [&] {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &release);
    f.queue.runPending();
    settleLayout();
  };
  f.model->browser()->setShowNewSessionSheet(true);
  // A Quick Controls popup is a QObject and not an item, so the lookup by item name would miss it.
  QObject* sheet = view_->rootObject()->findChild<QObject*>("newSessionPopup");
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(spinUntil([&] { return sheet->property("opened").toBool(); }));
  // The sheet's audio mode shows the model picker.
  QQuickItem* picker = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    // The search starts at the window's content item because an open popup's content lives in the
    // window's overlay, outside the root object.
    for (QQuickItem* p : test::itemsNamed(view_->contentItem(), "transcriptionModelPicker")) picker = p;
    return picker != nullptr;
  }));
  QObject* list = picker->property("popup").value<QObject*>();
  ASSERT_TRUE(list);
  // Focus goes to the picker before its list opens, as it would if the user had opened it there.
  picker->forceActiveFocus();
  QMetaObject::invokeMethod(list, "open");
  ASSERT_TRUE(spinUntil([&] { return list->property("opened").toBool(); }));

  escape();
  EXPECT_TRUE(spinUntil([&] { return !list->property("visible").toBool(); })) << "the list closes first";
  EXPECT_TRUE(sheet->property("visible").toBool()) << "the sheet stays";
  EXPECT_TRUE(view_->isVisible());

  escape();
  // The model's flag is checked, not just the popup: closing by key has to be written back, or the
  // model would still think the sheet is open.
  EXPECT_TRUE(spinUntil([&] { return !f.model->browser()->showNewSessionSheet(); })) << "then the sheet";
  EXPECT_TRUE(view_->isVisible()) << "the popover stays";

  escape();
  // With nothing left open inside, the third Escape hides the window itself.
  EXPECT_TRUE(spinUntil([&] { return !view_->isVisible(); })) << "then the popover";
}

}  // namespace
}  // namespace mirel::ui::popover
