// Every popover view, sheet and open popup, offscreen in the dark and the
// light scheme: each visible text and symbol stands 4.5:1 against the
// pixels drawn behind it. One view per test, taken through its states.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>

#include "ai_fixture.h"
#include "menu_bar_view.h"
#include "popover_fixture.h"
#include "support/contrast.h"
#include "support/offscreen_quick.h"
#include "support/quick_items.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

// In a static build nothing else refers to a QML module's plugin class, so the linker would drop
// it and the view's imports would fail at run time. These macros keep both plugins in.
Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace mirel::ui::popover {
namespace {

// Polls `done` between passes of the event loop. The limit is 150 passes, not a fixed time:
// processEvents returns early once the queue is empty, so a pass may take far less than its 20 ms.
bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 150; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // The last pass may be the one that met the condition, so it is asked once more before giving
  // up.
  return done();
}

// The parameter is the scheme, true for dark. The view is built in that scheme, and each test then
// moves it from state to state and measures what is drawn.
class PopoverContrast : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::offscreenApp();
    // The appearance is shared by the whole process, so it is set before the model and the view
    // are built; they then draw in the tested scheme from the first frame.
    shared::Appearance::shared().setDark(GetParam());
    f.add("Budget review Q1", f.clock, 60, {"finance"}, std::string("The team agreed on the budget."),
          {{common::SpeakerId(0), "Ana"}});
    f.add("Standup", test::localTime(2025, 3, 12, 9), 5);
    f.catalogue.rows = {{"base", "Whisper Base"}, {"small", "Whisper Small"}};
    auto& m = f.build();
    // A failed ASSERT inside a helper returns only from that helper. The wrapper makes SetUp stop
    // too, so nothing goes on with a view that never came up.
    ASSERT_NO_FATAL_FAILURE(test::showMenuBarView(view_, &m, 500, 620));
    // Waits for at least one session row to exist; otherwise the first check could measure a list
    // still without rows.
    ASSERT_TRUE(spinUntil([&] { return !test::itemsNamed(view_->rootObject(), "sessionName").isEmpty(); }));
  }
  void TearDown() override {
    // The view goes before the scheme is put back, so it never redraws for it. Dark is restored
    // whatever the parameter was, and the next test in the process starts from the same state.
    view_.reset();
    shared::Appearance::shared().setDark(true);
  }
  // The first match wins, hidden or not, and a name that is not found gives null, which callers
  // have to check before use.
  QQuickItem* item(const char* name) {
    auto found = test::itemsNamed(view_->rootObject(), name);
    return found.isEmpty() ? nullptr : found[0];
  }
  // Transitions and deferred loads run out.
  void settle() {
    // A fixed ten passes, with no check that anything has finished. Where a property tells that a
    // state is reached, spinUntil is the stronger wait.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Opens the popup behind a combo box by name. A popup's `opened` turns true only after its enter
  // transition has ended, so a check made afterwards does not measure half-faded colours.
  void openPopupOf(const char* name) {
    QQuickItem* combo = item(name);
    ASSERT_NE(combo, nullptr) << name;
    auto* popup = combo->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr) << name;
    QMetaObject::invokeMethod(popup, "open");
    ASSERT_TRUE(spinUntil([&] { return popup->property("opened").toBool(); })) << name;
  }
  // A grab in which no text was found has no failures either, so the count is tested first. Both
  // are EXPECTs: one unreadable state is reported and the remaining states are still visited.
  void expectReadable(const std::string& what) {
    const auto report = test::checkContrast(*view_);
    EXPECT_GT(report.checked, 0) << what;
    EXPECT_TRUE(report.failures.empty()) << what << (GetParam() ? " (dark)" : " (light)") << report.describe();
  }

  // Declared before the view: members are destroyed in reverse order, so the view is gone before
  // the model and data it shows.
  test::PopoverFixture f;
  std::unique_ptr<QQuickView> view_;
};

// One walk through the browser and then a session. The order matters: each popup, sheet or mode is
// closed or put back before the next step, as whatever stays open would cover or join the next
// check.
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
  // Invoking the signal runs its handlers as a click would, without needing a pointer position.
  QMetaObject::invokeMethod(sourceButton, "clicked");
  // A menu is a popup, and a popup is a QObject but not a QQuickItem, so item() cannot find it.
  // findChild searches the object tree instead.
  QObject* sourceMenu = view_->rootObject()->findChild<QObject*>("audioSourceMenu");
  ASSERT_NE(sourceMenu, nullptr);
  ASSERT_TRUE(spinUntil([&] { return sourceMenu->property("opened").toBool(); }));
  expectReadable("audio source menu open");
  QMetaObject::invokeMethod(sourceMenu, "close");

  f.model->setSessionViewModeName("Calendar");
  QCoreApplication::processEvents();
  expectReadable("calendar");
  f.model->setSessionViewModeName("List");

  // The sheet is opened through the model's flag, and the same flag closes it again below.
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
  // Cancelled rather than confirmed, so the session at index 0 is still there to be selected in
  // the next step.
  f.model->browser()->cancelSessionDeletion();

  f.model->selectSession(0);
  ASSERT_TRUE(spinUntil([&] { return f.model->contentName() == "detail"; }));
  settle();
  expectReadable("session transcript");
  // Under the pointer and held down, an icon button keeps its symbol readable.
  for (const char* name : {"copyTranscriptButton", "sessionActionsMenuButton", "detailBack"}) {
    QQuickItem* b = item(name);
    ASSERT_NE(b, nullptr) << name;
    // The button's centre in scene coordinates, which are also the window's own, as the mouse
    // events below expect.
    const QPointF p = b->mapToScene(QPointF(b->width() / 2, b->height() / 2));
    b->setProperty("hoverEnabled", true);  // the offscreen platform turns hover effects off
    QMouseEvent move(QEvent::MouseMove, p, view_->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &move);
    settle();
    // Proves that the button took the hover. Without this, the check that follows could pass on
    // the idle look alone.
    EXPECT_TRUE(b->property("hovered").toBool()) << name;
    expectReadable(std::string("hovering ") + name);
    // The first LeftButton is the one that caused the event, the second is the set held down after
    // it. The move has neither, and the release below names the button but leaves none held.
    QMouseEvent press(QEvent::MouseButtonPress, p, view_->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &press);
    settle();
    EXPECT_TRUE(b->property("pressed").toBool()) << name;
    expectReadable(std::string("pressing ") + name);
    // Let go outside the button: nothing is triggered.
    const QPointF away(2, view_->height() - 2);
    // In a view 620 high the point is (2, 618), the bottom left corner. A button let go outside
    // its bounds cancels the press, so `detailBack` does not leave the session that the summary
    // check still needs.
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
  // Only this one text is changed, so exactly one failure is due. A second one would mean that
  // something else in the browser list is unreadable.
  title->setProperty("color", shared::ThemePalette::of(GetParam()).background);
  const auto report = test::checkContrast(*view_);
  ASSERT_EQ(report.failures.size(), 1u) << report.describe();
  EXPECT_NE(report.failures[0].item.find("titleText"), std::string::npos) << report.describe();
  EXPECT_EQ(report.failures[0].foreground, report.failures[0].background);
  // Equal colours have equal luminance L, and (L + 0.05) / (L + 0.05) is 1, the lowest contrast
  // ratio there is.
  EXPECT_NEAR(report.failures[0].ratio, 1.0, 1e-6);
}

// Each test runs twice, and the name generator replaces the index in its name, as in
// `Schemes/PopoverContrast.EveryViewAndOpenPopupIsReadable/Dark`.
INSTANTIATE_TEST_SUITE_P(Schemes, PopoverContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });


// The session views a browser list does not show: the live panel, a
// processing row, the actions menu with its submenus, the speaker menu and
// sheets, the editors, the summary's button, its failure and its running
// state, and the completed live panel.
class SessionContrast : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::offscreenApp();
    shared::Appearance::shared().setDark(GetParam());
    f.catalogue.rows = {{"base", "Whisper Base"}, {"small", "Whisper Small"}};
    auto s = f.store->createSession("Quarterly call", session::AudioSource::microphone);
    // Speakers alternate: segments 0 and 2 belong to speaker 0, segments 1 and 3 to speaker 1.
    // Each lasts one second and starts where the one before it ends.
    for (int i = 0; i < 4; ++i) {
      session::TranscriptSegment seg;
      seg.id = base::Uuid::random();
      seg.text = test::words(20);
      seg.speakerId = common::SpeakerId(i % 2);
      seg.startTime = i;
      seg.endTime = i + 1;
      f.store->appendSegment(s.id, seg);
    }
    f.store->updateSpeakerName(s.id, common::SpeakerId(1), "Ana");
    // One entry for each of the three values, so that the summary's sentiment section has them all
    // to draw. "Bo" speaks in no segment and is there for the neutral one.
    f.store->updateSpeakerSentiments(s.id, {{"Ana", "positive"}, {"Speaker 1", "negative"}, {"Bo", "neutral"}});
    auto withAudio = *f.store->loadSession(s.id);
    withAudio.audioFilePath = "/nowhere/call.m4a";
    withAudio.processingState = session::Session::ProcessingState::completed;
    f.store->saveSession(withAudio);
    // Read back after the last save, so `call_` holds what the store holds, the speaker name and
    // sentiments included.
    call_ = *f.store->loadSession(s.id);
    auto& m = f.build();
    ASSERT_NO_FATAL_FAILURE(test::showMenuBarView(view_, &m, 500, 620));
    settle();
  }
  void TearDown() override {
    view_.reset();
    shared::Appearance::shared().setDark(true);
  }
  void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Searches from the window's content item, not the root object: open popups are placed in an
  // overlay beside the root, and their items would be missed. Hidden matches are passed over, so
  // null means that nothing by that name is on show.
  QQuickItem* shown(const char* name) {
    for (QQuickItem* i : test::itemsNamed(view_->contentItem(), name))
      if (i->isVisible()) return i;
    return nullptr;
  }
  void expectReadable(const std::string& what) {
    // Settles on its own, so callers may change a state and check it at once.
    settle();
    const auto report = test::checkContrast(*view_);
    EXPECT_GT(report.checked, 0) << what;
    EXPECT_TRUE(report.failures.empty()) << what << (GetParam() ? " (dark)" : " (light)") << report.describe();
  }
  // The menu's entry whose text or object name is `key`.
  QQuickItem* entryOf(QObject* menu, const QString& key) {
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
      QQuickItem* it = nullptr;
      // The item comes back through the return argument and stays null if the call fails, hence
      // the test before its properties are read.
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, it), Q_ARG(int, i));
      if (it && (it->property("text").toString() == key || it->objectName() == key)) return it;
    }
    return nullptr;
  }
  void openAndCheck(QObject* menu, const std::string& what) {
    // Callers hand over a findChild result unchecked; a missing menu stops here with its name in
    // the message.
    ASSERT_NE(menu, nullptr) << what;
    QMetaObject::invokeMethod(menu, "open");
    ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); })) << what;
    expectReadable(what);
  }

  // As in the fixture above, declared first so that it outlives the view.
  test::AiFixture f;
  session::Session call_;
  std::unique_ptr<QQuickView> view_;
};

// A live recording comes first, then the stored session with its menus, sheets, editors and
// summary, and last the live panel once more. Each part undoes its own state, because the next one
// relies on what is then visible.
TEST_P(SessionContrast, EverySessionStateSheetAndMenuIsReadable) {
  // Recording, with text, both recorders on, then kept in memory only.
  auto live = f.store->createSession("Live", session::AudioSource::microphone);
  f.transcript->sessionId.set(live.id);
  f.transcript->recordingStartTime.set(f.clock);
  f.transcript->isListening.set(true);
  session::TranscriptSegment spoken;
  spoken.text = "first words of the meeting";
  f.transcript->appendSegment(spoken);
  // Makes sure that the live panel is up; the browser list has text too and would pass the check
  // in its place.
  ASSERT_NE(shown("liveView"), nullptr);
  expectReadable("recording panel");
  f.recorder->setRecording(true);
  f.screenshots->setCapturing(true);
  f.transcript->isKeptInMemoryOnly.set(true);
  expectReadable("recording panel, recorders on, memory only");
  // Everything set for the recording is taken back, the session id last, so the live panel gives
  // way to the stored session.
  f.transcript->isKeptInMemoryOnly.set(false);
  f.recorder->setRecording(false);
  f.screenshots->setCapturing(false);
  f.transcript->isListening.set(false);
  f.transcript->sessionId.set(std::nullopt);
  settle();

  // The session: rows with speaker labels, then a re-transcription's row.
  f.model->setSelectedSession(f.store->loadSession(call_.id));
  ASSERT_TRUE(spinUntil([&] { return shown("transcriptSegmentRow") != nullptr; }));
  expectReadable("transcript rows");
  // The status is set directly, so the row stays put for as long as the check needs it.
  f.retranscription.set(call_.id, "Loading audio...");
  ASSERT_NE(shown("processingStatusRow"), nullptr);
  expectReadable("re-transcription row with cancel");
  f.retranscription.set(std::nullopt, std::nullopt);

  // The actions menu, then each submenu open over it.
  QQuickItem* actions = shown("sessionActionsMenuButton");
  ASSERT_NE(actions, nullptr);
  QMetaObject::invokeMethod(actions, "clicked");
  QObject* menu = actions->property("menu").value<QObject*>();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
  expectReadable("session actions menu");
  // An entry under the pointer or the keys draws on the highlight.
  menu->setProperty("currentIndex", 0);
  QQuickItem* first = nullptr;
  QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
  ASSERT_TRUE(first && first->property("highlighted").toBool());
  expectReadable("session actions menu, first entry highlighted");
  // Minus one means no current entry. Left at 0, the first entry would stay highlighted through
  // the submenu checks.
  menu->setProperty("currentIndex", -1);
  int submenus = 0;
  for (int i = 0; i < menu->property("count").toInt(); ++i) {
    QQuickItem* holder = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, holder), Q_ARG(int, i));
    // Only an entry that holds a submenu has a value here. Plain entries and separators give null
    // and are skipped.
    QObject* sub = holder ? holder->property("subMenu").value<QObject*>() : nullptr;
    if (!sub) continue;
    ++submenus;
    openAndCheck(sub, "submenu " + holder->property("text").toString().toStdString());
    QMetaObject::invokeMethod(sub, "close");
    settle();
  }
  // Guards the loop itself: had it found no submenu, nothing would have been checked and nothing
  // would have failed.
  EXPECT_GE(submenus, 2) << "Transcribe... and Export...";
  // A running task's entry, disabled, still reads.
  f.service->hold();
  ASSERT_TRUE(f.model->aiTasks()->start(AiTask::title, call_));
  ASSERT_TRUE(f.service->waitForGenerations(1));
  ASSERT_TRUE(spinUntil([&] { return entryOf(menu, "Generating Title...") != nullptr; }));
  ASSERT_FALSE(entryOf(menu, "Generating Title...")->isEnabled());
  expectReadable("session actions menu, a disabled entry");
  f.service->release();
  // The title task has to be over before the summary part below holds the same service and waits
  // for a generation of its own.
  ASSERT_TRUE(f.settled());
  QMetaObject::invokeMethod(menu, "close");
  settle();

  // A speaker label's menu and its Change Speaker submenu.
  QQuickItem* label = shown("speakerLabel");
  ASSERT_NE(label, nullptr);
  QObject* speakerMenu = label->findChild<QObject*>("speakerMenu");
  openAndCheck(speakerMenu, "speaker menu");
  // Opened while the speaker menu is still up, so the two are measured one over the other.
  openAndCheck(label->findChild<QObject*>("changeSpeakerMenu"), "change speaker submenu");
  // Unlike close, dismiss shuts every menu in the hierarchy, so one call takes down both the menu
  // and its submenu.
  QMetaObject::invokeMethod(speakerMenu, "dismiss");
  settle();

  // The speaker sheets.
  f.model->speakers()->beginRenameSpeaker(call_.id, common::SpeakerId(0), "Speaker 1");
  ASSERT_TRUE(spinUntil([&] { return shown("renameSpeakerField") != nullptr; }));
  expectReadable("rename speaker sheet");
  // Both sheets are cancelled, not confirmed, so the speakers stay as SetUp stored them.
  f.model->speakers()->cancelRenameSpeaker();
  f.model->speakers()->beginCreateVoiceProfile(call_, common::SpeakerId(1));
  ASSERT_TRUE(spinUntil([&] { return shown("voiceProfileNameField") != nullptr; }));
  expectReadable("voice profile sheet");
  f.model->speakers()->cancelCreateVoiceProfile();
  settle();

  // The editors: the session's name and the transcript's rows.
  f.model->setEditingSessionName(true);
  ASSERT_TRUE(spinUntil([&] { return shown("sessionNameEditor") != nullptr; }));
  expectReadable("name editor");
  f.model->setEditingSessionName(false);
  QQuickItem* edit = shown("editTranscriptButton");
  ASSERT_NE(edit, nullptr);
  QMetaObject::invokeMethod(edit, "clicked");
  ASSERT_TRUE(spinUntil([&] { return shown("segmentEditor") != nullptr; }));
  expectReadable("transcript editor");
  // Leaves the editor without saving, so the transcript is unchanged for the parts that follow.
  f.model->cancelTranscriptEditing();
  settle();

  // The summary tab: its button, generating (the button disabled), a failure's reason.
  f.model->setSelectedDetailTab(SessionDetailTab::summary);
  ASSERT_TRUE(spinUntil([&] { return shown("generateSummaryButton") != nullptr; }));
  ASSERT_NE(shown("summarySentimentSection"), nullptr);
  expectReadable("summary placeholder with sentiments");
  // The button is disabled only while a generation runs; holding the service keeps that state long
  // enough to be measured.
  f.service->hold();
  QMetaObject::invokeMethod(shown("generateSummaryButton"), "clicked");
  ASSERT_TRUE(f.service->waitForGenerations(1));
  ASSERT_TRUE(spinUntil([&] { return !shown("generateSummaryButton")->isEnabled(); }));
  expectReadable("summary generating");
  // Set while the generation is still held, so it is this one that fails once released, and its
  // reason appears in the summary tab.
  f.service->set(test::FakeGeneration::Mode::throws);
  f.service->release();
  ASSERT_TRUE(f.until([&] {
    settle();
    return shown("summaryErrorText") != nullptr;
  }));
  expectReadable("summary failure");
  f.model->setSelectedDetailTab(SessionDetailTab::transcript);

  // A completed live session's panel, its summary tab without a summary.
  f.model->setSelectedSession(std::nullopt);
  f.transcript->sessionId.set(call_.id);
  f.model->setSelectedDetailTab(SessionDetailTab::summary);
  ASSERT_TRUE(spinUntil([&] { return shown("liveSessionHeader") != nullptr; }));
  expectReadable("completed live panel");
}

// Switched while shown, every colour follows: nothing is left in the other
// scheme's colours (a view model's own colours included).
// Controls that carry no text still have to be seen (3:1 against what is
// drawn next to them): the player's seek bar against the bar, and the chosen
// segment of the Transcript/AI Summary control against the header and the
// other segment.
TEST_P(SessionContrast, TheSeekBarAndTheChosenSegmentStandOut) {
  f.model->setSelectedSession(f.store->loadSession(call_.id));
  ASSERT_TRUE(spinUntil([&] { return shown("scrubTrack") != nullptr && shown("tabPicker") != nullptr; }));
  settle();
  const QImage image = view_->grabWindow();
  // The grab is in device pixels, item positions are in logical ones. At a ratio of 2, the scene
  // point (100, 50) is the image's pixel (200, 100).
  const qreal scale = image.devicePixelRatio();
  // Reads every colour from the one image grabbed above, so all samples show the same moment. `at`
  // is in the item's own coordinates and may lie outside it, as a negative y does for a point
  // above.
  const auto pixel = [&](QQuickItem* item, QPointF at) {
    const QPointF p = item->mapToScene(at) * scale;
    return image.pixelColor(static_cast<int>(p.x()), static_cast<int>(p.y()));
  };
  const char* scheme = GetParam() ? " (dark)" : " (light)";
  QQuickItem* track = shown("scrubTrack");
  // The unfilled end of the track, and the bar 6 px above it.
  const QPointF end(track->width() - 4, track->height() / 2);
  // On a track 200 wide and 4 high the samples are (196, 2) on the track and (196, -4) above it.
  const QColor trackColour = pixel(track, end), barColour = pixel(track, end - QPointF(0, 6));
  EXPECT_GE(test::contrastRatio(trackColour, barColour), 3.0)
      << "seek track " << trackColour.name().toStdString() << " on " << barColour.name().toStdString() << scheme;

  QQuickItem* chosen = shown("transcriptTab");
  QQuickItem* other = shown("summaryTab");
  ASSERT_TRUE(chosen && other);
  // The comparison assumes that the transcript tab is the chosen one; this confirms it before any
  // fill is read.
  ASSERT_TRUE(chosen->property("checked").toBool());
  // Taken 4 px in from the left edge, not at the centre, where the label's glyphs could be hit
  // instead of the fill.
  const QColor chosenFill = pixel(chosen, QPointF(4, chosen->height() / 2));
  const QColor otherFill = pixel(other, QPointF(4, other->height() / 2));
  // Three pixels above the segment's top edge, where the header shows.
  const QColor header = pixel(chosen, QPointF(chosen->width() / 2, -3));
  EXPECT_GE(test::contrastRatio(chosenFill, otherFill), 3.0)
      << chosenFill.name().toStdString() << " against " << otherFill.name().toStdString() << scheme;
  EXPECT_GE(test::contrastRatio(chosenFill, header), 3.0)
      << chosenFill.name().toStdString() << " on " << header.name().toStdString() << scheme;
}

TEST_P(SessionContrast, AfterASchemeSwitchTheShownViewsAreReadable) {
  f.model->setSelectedSession(f.store->loadSession(call_.id));
  f.model->setSelectedDetailTab(SessionDetailTab::summary);
  ASSERT_TRUE(spinUntil([&] { return shown("summarySentimentSection") != nullptr; }));
  QQuickItem* actions = shown("sessionActionsMenuButton");
  ASSERT_NE(actions, nullptr);
  QMetaObject::invokeMethod(actions, "clicked");
  QObject* menu = actions->property("menu").value<QObject*>();
  ASSERT_TRUE(menu && spinUntil([&] { return menu->property("opened").toBool(); }));
  // Flips to the scheme that is not the parameter, so the "Dark" run ends in light; the failure
  // messages name the scheme switched to. The menu is open, so popup colours have to follow as
  // well.
  shared::Appearance::shared().setDark(!GetParam());
  // Measured straight after the switch, with no settle() between: the colours have to follow at
  // once.
  const auto report = test::checkContrast(*view_);
  EXPECT_GT(report.checked, 0);
  EXPECT_TRUE(report.failures.empty()) << "switched to " << (GetParam() ? "light" : "dark") << report.describe();
  QMetaObject::invokeMethod(menu, "close");
  f.model->setSelectedDetailTab(SessionDetailTab::transcript);
  settle();
  // The transcript tab was not on show during the switch, so this covers rows brought up after it.
  const auto transcript = test::checkContrast(*view_);
  EXPECT_TRUE(transcript.failures.empty()) << "transcript, switched" << transcript.describe();
}

// A parameterized suite runs only where it is instantiated, so this fixture needs its own line
// beside the one for PopoverContrast.
INSTANTIATE_TEST_SUITE_P(Schemes, SessionContrast, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace mirel::ui::popover
