// The popover's view state over the real store, settings, transcript state
// and audio-source manager, with a manual main queue and clock.
#include <gtest/gtest.h>

#include <thread>

#include "base/logging.h"
#include "common/constants.h"
#include "popover_fixture.h"

namespace mirel::ui::popover {
namespace {

using namespace std::chrono_literals;
using test::localTime;
using PS = session::Session::ProcessingState;

// Drives the popover's model through selections, filters, keys, recording and store changes, and
// checks what it would show after each. A test puts sessions into the fixture, gets the model from
// build(), and reads results through the model's getters or from the calls the fixture noted. Time
// and the main queue stand still until the test moves them: notices from the bus wait for
// runPending(), and timer ticks need advance() first. The helper lists the filtered sessions by
// name in display order, newest first; it casts const away because filteredSessions() is not a
// const method.
std::vector<std::string> names(const MenuBarViewModel& m) {
  std::vector<std::string> out;
  for (const auto& s : const_cast<MenuBarViewModel&>(m).filteredSessions()->sessions()) out.push_back(s.name);
  return out;
}

TEST(MenuBarViewModel, ContentFollowsLiveStateOverAKeptSelection) {
  test::PopoverFixture f;
  const auto standup = f.add("Standup", f.clock);
  auto& m = f.build();
  EXPECT_EQ(m.content(), MiddleContent::browser);
  // The argument is a position in the filtered list, and the one session added is at 0.
  m.selectSession(0);
  EXPECT_EQ(m.content(), MiddleContent::detail);
  // Each live fact alone shows the live panel; the selection stays.
  for (int which = 0; which < 3; ++which) {
    if (which == 0) f.transcript->isListening.set(true);
    if (which == 1) f.transcript->isTranscribing.set(true);
    if (which == 2) f.transcript->sessionId.set(base::Uuid::random());
    EXPECT_EQ(m.content(), MiddleContent::live) << which;
    EXPECT_EQ(m.contentName(), "live");
    // Puts all live facts back to rest, so the next round tests its own alone. Detail coming back
    // with the same id shows that the selection was covered, not replaced.
    f.transcript->reset();
    ASSERT_EQ(m.content(), MiddleContent::detail) << which;
    EXPECT_EQ(m.selectedSession()->id, standup.id);
  }
  m.clearSelectedSession();
  EXPECT_EQ(m.content(), MiddleContent::browser);
}

TEST(MenuBarViewModel, HeaderControlTable) {
  // The constructor's flag is the AI setting, which the cases pick between by their llm field.
  test::PopoverFixture off(false), on(true);
  struct Case {
    const char* what;
    bool llm;
    int words;
    std::optional<std::string> summary;
    const char* expected;
  };
  // A summary that is not empty gives tabs on its own. Without one, it takes AI on and at least 50
  // words: 49 gives nothing, 50 gives tabs, and 500 with AI off gives nothing.
  const Case cases[] = {
      {"summary, AI off", false, 3, "x", "tabs"},
      {"no summary, AI on, 49 words", true, 49, std::nullopt, ""},
      {"no summary, AI on, 50 words", true, 50, std::nullopt, "tabs"},
      {"no summary, AI off, 500 words", false, 500, std::nullopt, ""},
      {"empty summary is none", false, 3, "", ""},
  };
  for (const auto& c : cases) {
    test::PopoverFixture& f = c.llm ? on : off;
    auto s = f.add(c.what, f.clock, c.words, {}, c.summary);
    // Cases with the same AI setting share a fixture, so build() must give a model with nothing
    // selected each time; a selection left from the last case would not show "modes".
    auto& m = f.build();
    EXPECT_EQ(m.headerControl(), "modes") << c.what;
    m.setSelectedSession(s);
    EXPECT_EQ(m.headerControl().toStdString(), c.expected) << c.what;
    // With the AI Summary tab chosen the switch stays, so the transcript is
    // always one click away (AI turned off after the tab was chosen).
    m.setSelectedDetailTab(SessionDetailTab::summary);
    EXPECT_EQ(m.headerControl(), "tabs") << c.what;
    m.setSelectedDetailTab(SessionDetailTab::transcript);
    EXPECT_EQ(m.headerControl().toStdString(), c.expected) << c.what;
  }
}

TEST(MenuBarViewModel, ProcessingSelectionFallsToTheCompletedLiveSession) {
  test::PopoverFixture f;
  // Only 3 words, so it is the summary that can earn this session its tabs.
  const auto live = f.add("Live", f.clock, 3, {}, std::string("done"));
  auto& m = f.build();
  // A selection that is still processing gives the header no tabs of its own, which leaves the
  // decision to the live session.
  m.setSelectedSession(f.writeOnDisk("Busy", PS::processing));
  f.transcript->sessionId.set(live.id);
  // The live session is stored as "none": not yet completed.
  EXPECT_EQ(m.headerControl(), "");
  auto completed = live;
  completed.processingState = PS::completed;
  // The session keeps its id through delete and save, so the transcript's sessionId, which names
  // it already, finds the completed one.
  f.store->deleteSession(live.id);
  f.store->saveSession(completed);
  EXPECT_EQ(m.headerControl(), "tabs");
  f.transcript->isListening.set(true);
  EXPECT_EQ(m.headerControl(), "") << "rule 3 waits for the recording to end";
  // A live id the store cannot load gives no live session.
  f.transcript->isListening.set(false);
  f.transcript->sessionId.set(base::Uuid::random());
  EXPECT_FALSE(m.hasLiveSession());
  // Neither the busy selection nor the unknown live id can give tabs, so the header is empty
  // again.
  EXPECT_EQ(m.headerControl(), "");
}

TEST(MenuBarViewModel, VersionText) {
  test::PopoverFixture a, b;
  EXPECT_EQ(a.build("1.2.3").version(), "v1.2.3");
  // An empty version is replaced by "dev" behind the same "v".
  EXPECT_EQ(b.build("").version(), "vdev");
}

TEST(MenuBarViewModel, RecordButtonStates) {
  test::PopoverFixture f;
  auto& m = f.build();
  // The arguments are loading and ready, in that order, as in the pairs further down.
  f.catalogue.setLoadState(false, false);
  EXPECT_FALSE(m.recordButtonEnabled());
  m.toggleRecording();
  EXPECT_TRUE(f.calls.empty()) << "Record waits for a ready model";
  f.catalogue.setLoadState(true, false);
  // While a model loads, the indicator is shown and the audio source menu is not.
  EXPECT_FALSE(m.showsAudioSourceMenu());
  EXPECT_TRUE(m.showsLoadingIndicator());
  // During a recording Stop is shown and enabled whatever the model says.
  f.transcript->isListening.set(true);
  for (auto [loading, ready] : {std::pair{true, false}, std::pair{false, false}}) {
    f.catalogue.setLoadState(loading, ready);
    EXPECT_FALSE(m.showsLoadingIndicator());
    EXPECT_TRUE(m.recordButtonEnabled());
  }
  m.toggleRecording();
  EXPECT_EQ(f.calls, std::vector<std::string>{"stop"});
  f.transcript->isListening.set(false);
  f.transcript->isTranscribing.set(true);
  f.calls.clear();
  // Emptied so that the one line expected below is not mixed with any from earlier presses.
  f.printed.clear();
  m.toggleRecording();
  // Transcribing alone counts as active, so the button still stops, even though listening is off.
  // The printed line shows the same: isActive is true when either of the two is.
  EXPECT_EQ(f.calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(f.printed, std::vector<std::string>{
                           "[UI] Record button pressed, isActive=true, isListening=false, isTranscribing=true"});
  f.transcript->isTranscribing.set(false);
  f.catalogue.setLoadState(false, true);
  f.calls.clear();
  m.toggleRecording();
  // With both flags off and a model ready, the same call starts a recording.
  EXPECT_EQ(f.calls, std::vector<std::string>{"start"});
}

TEST(MenuBarViewModel, AudioSourceFacesAndMenu) {
  test::PopoverFixture f;
  auto& m = f.build();
  // Five sources have a face, while the menu checked below offers three: manual entry and audio
  // import can be the current source but cannot be chosen there. That is why the loop sets the
  // source on the manager directly.
  const std::pair<session::AudioSource, std::pair<const char*, const char*>> faces[] = {
      {session::AudioSource::microphone, {"mic.fill", "Microphone"}},
      {session::AudioSource::systemAudio, {"speaker.wave.2.fill", "System Audio"}},
      {session::AudioSource::systemAudioAndMicrophone, {"mic.badge.plus", "System Audio + Microphone"}},
      {session::AudioSource::manual, {"square.and.pencil", "Manual Entry"}},
      {session::AudioSource::audioImport, {"square.and.arrow.down", "Audio Import"}},
  };
  for (const auto& [source, face] : faces) {
    f.sources->setSelectedSource(source);
    EXPECT_EQ(m.audioSourceSymbol(), face.first);
    EXPECT_EQ(m.audioSourceTooltip(), face.second);
  }
  const QVariantList entries = MenuBarViewModel::audioSourceEntries();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0].toMap()["label"], "Microphone");
  EXPECT_EQ(entries[1].toMap()["label"], "System Audio");
  EXPECT_EQ(entries[2].toMap()["label"], "System Audio + Microphone");
  // The argument is a position in the entries, so 1 is System Audio. The choice reaches both the
  // manager and the settings.
  m.chooseAudioSource(1);
  EXPECT_EQ(f.sources->selectedSource(), session::AudioSource::systemAudio);
  EXPECT_EQ(f.settings->string("audioSource"), "systemAudio");
  // The current one again: nothing written, nothing logged.
  f.settings->setString("audioSource", "marker");
  // Capturing starts only here, so records of the first choice are not counted.
  base::LogCapture capture;
  m.chooseAudioSource(1);
  EXPECT_EQ(f.settings->string("audioSource"), "marker");
  EXPECT_TRUE(capture.records().empty());
}

TEST(MenuBarViewModel, KeysMoveOpenAndLeave) {
  test::PopoverFixture f;
  // Newest first puts C at row 0, B at 1 and A at 2, the reverse of the order they are added in.
  f.add("A", localTime(2025, 3, 12, 9));
  f.add("B", localTime(2025, 3, 12, 10));
  f.add("C", localTime(2025, 3, 12, 11));
  auto& m = f.build();
  m.handleAppear();
  // Returns whether the model took the key, and runs the queue first, so that its effect is in
  // place for the next check.
  auto press = [&](NavigationKey k, bool text = false, bool popup = false) {
    const bool consumed = m.handleKey(k, text, popup);
    f.queue.runPending();
    return consumed;
  };
  EXPECT_TRUE(press(NavigationKey::down));
  EXPECT_EQ(m.highlightedIndex(), 0);
  EXPECT_TRUE(press(NavigationKey::escape));
  // In the browser, Escape first drops the highlight and is consumed by that.
  EXPECT_EQ(m.highlightedIndex(), std::nullopt);
  EXPECT_TRUE(press(NavigationKey::up));
  EXPECT_EQ(m.highlightedIndex(), 2) << "Up with no highlight takes the last";
  press(NavigationKey::down);
  EXPECT_EQ(m.highlightedIndex(), 2) << "no wrap";
  // Three steps up from row 2 go 1, 0 and 0 again, so the last one shows that the top holds.
  press(NavigationKey::up);
  press(NavigationKey::up);
  press(NavigationKey::up);
  EXPECT_EQ(m.highlightedIndex(), 0) << "no wrap";
  // Space in the focused search field is the field's.
  EXPECT_FALSE(press(NavigationKey::space, true));
  EXPECT_EQ(m.content(), MiddleContent::browser);
  // Return opens the highlighted row even while the search field has the focus, unlike Space. The
  // highlight is at row 0, which is C.
  EXPECT_TRUE(press(NavigationKey::returnKey, true));
  EXPECT_EQ(m.content(), MiddleContent::detail);
  EXPECT_EQ(m.selectedSession()->name, "C") << "newest first";
  EXPECT_EQ(m.highlightedIndex(), std::nullopt);
  // Escape in the detail closes it and cancels an editor hooked into endEditing.
  int cancelled = 0;
  // Connected with the detail already open, so the step made by opening it is not counted and
  // Escape accounts for the 1 below.
  base::ScopedConnection hook = m.endEditing.connect([&] { ++cancelled; });
  m.setEditingSessionName(true);
  EXPECT_TRUE(press(NavigationKey::escape));
  EXPECT_EQ(m.content(), MiddleContent::browser);
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(m.isEditingSessionName());
  // Left/Right only in list mode without a filter; Right on today is consumed and changes nothing.
  const auto today = m.selectedDate();
  EXPECT_TRUE(press(NavigationKey::right));
  EXPECT_EQ(m.selectedDate(), today);
  // One day back is 11 March, which has no sessions. Right returns to the 12th and its three.
  EXPECT_TRUE(press(NavigationKey::left));
  EXPECT_EQ(names(m), std::vector<std::string>{});
  EXPECT_TRUE(press(NavigationKey::right));
  EXPECT_EQ(names(m).size(), 3u);
  m.setSearchQuery("A");
  // With a filter on, the list spans all days and there is no selected day to move, so the key is
  // left to others.
  EXPECT_FALSE(press(NavigationKey::left));
  m.setSearchQuery("");
  m.setSessionViewMode(SessionViewMode::calendar);
  EXPECT_FALSE(press(NavigationKey::left));
  // An open popup takes every key.
  EXPECT_FALSE(press(NavigationKey::down, false, true));
  // Keys after reopening.
  m.handleDisappear();
  m.handleAppear();
  EXPECT_TRUE(press(NavigationKey::down));
  EXPECT_EQ(m.highlightedIndex(), 0);
}

TEST(MenuBarViewModel, AnEmptyListConsumesDownAndChangesNothing) {
  test::PopoverFixture f;
  auto& m = f.build();
  m.handleAppear();
  // Consumed although there is no row to move to, so the key does not travel on to some other
  // item.
  EXPECT_TRUE(m.handleKey(NavigationKey::down, false, false));
  EXPECT_TRUE(m.handleKey(NavigationKey::up, false, false));
  f.queue.runPending();
  EXPECT_EQ(m.highlightedIndex(), std::nullopt);
}

TEST(MenuBarViewModel, FiltersListAllDaysAndTheHighlightFollowsTheList) {
  test::PopoverFixture f;
  // The only session outside 12 March, the day the list starts on. It makes the difference between
  // a day's list of 6 and a filtered list of 7.
  f.add("Old plan", localTime(2025, 3, 1, 9), 3, {}, std::nullopt, {{0, "Ana"}});
  f.add("Today talk", localTime(2025, 3, 12, 9), 3, {}, std::nullopt, {{0, "Ana"}});
  for (int i = 0; i < 5; ++i) {
    f.add("Today" + std::to_string(i), localTime(2025, 3, 12, 10 + i), 3,
          i < 3 ? std::set<std::string>{"t"} : std::set<std::string>{});
  }
  auto& m = f.build();
  EXPECT_EQ(names(m).size(), 6u);
  m.setSearchQuery(" ");
  // A single blank counts as a filter, unlike the empty string, so the list grows from the day's 6
  // to all 7.
  EXPECT_TRUE(m.isFilterActive());
  EXPECT_EQ(names(m).size(), 7u) << "a blank query matches names with a blank on every day";
  m.setSearchQuery("");
  m.setSelectedFilterSpeakers({"Ana"});
  // Both days in one list, still newest first.
  EXPECT_EQ(names(m), (std::vector<std::string>{"Today talk", "Old plan"}));
  m.setSelectedFilterSpeakers({});
  EXPECT_EQ(names(m).size(), 6u) << "back to the selected day";

  m.handleAppear();
  // The first step goes from no highlight to row 0, so six steps end on row 5, the last of the 6.
  for (int i = 0; i < 6; ++i) m.perform(KeyAction::highlightNext);
  EXPECT_EQ(m.highlightedIndex(), 5);
  // "Today talk" and the five numbered names match, so row 5 still exists.
  m.setSearchQuery("Today");  // 6 rows: the highlight stays inside
  EXPECT_EQ(m.highlightedIndex(), 5);
  m.setSearchQuery("");
  m.setSelectedFilterTags({"t"});  // 3 rows
  EXPECT_EQ(names(m).size(), 3u);
  // Row 5 lies outside the 3 rows left, and the highlight goes to the first row, not to the last
  // one that remains.
  EXPECT_EQ(m.highlightedIndex(), 0);
  m.setSearchQuery("nothing");
  // No row is left, so there is no highlight either; a kept index would point outside the list.
  EXPECT_EQ(m.highlightedIndex(), std::nullopt);
}

TEST(MenuBarViewModel, OpeningOnALaterDayResetsTheDayAndKeepsTheRest) {
  test::PopoverFixture f;
  f.add("Yesterday", localTime(2025, 3, 12, 9));
  auto& m = f.build();
  m.handleAppear();
  m.perform(KeyAction::highlightNext);
  ASSERT_EQ(m.highlightedIndex(), 0);
  m.setSearchQuery("Yest");
  m.setSessionViewMode(SessionViewMode::calendar);
  // Only the clock moves here. The model takes over the new day when it handles the notice that
  // the popover opened, which waits in the queue.
  f.clock = localTime(2025, 3, 13, 8);
  f.bus.post(common::Constants::popoverDidOpen);
  f.queue.runPending();
  // The date is the clock's full value, not just its day. The search text and the view mode are
  // the user's and survive.
  EXPECT_EQ(m.selectedDate(), f.clock);
  EXPECT_EQ(m.displayedMonth(), f.clock);
  EXPECT_EQ(m.highlightedIndex(), std::nullopt);
  EXPECT_EQ(m.searchQuery(), "Yest");
  EXPECT_EQ(m.sessionViewMode(), SessionViewMode::calendar);
  // The query has to go first, since a filter lists all days and would still find the session of
  // the 12th.
  m.setSearchQuery("");
  EXPECT_TRUE(names(m).empty()) << "today's list";
}

TEST(MenuBarViewModel, RefreshTimerFollowsAProcessingSelection) {
  test::PopoverFixture f;
  auto& m = f.build();
  m.handleAppear();
  const auto busy = f.writeOnDisk("Busy", PS::processing);
  m.setSelectedSession(busy);
  // The timer needs both: a popover that has appeared and a selection that is processing.
  EXPECT_TRUE(m.isRefreshTimerRunning());
  // Ticks reload: a new name shows.
  auto renamed = busy;
  renamed.name = "Busy, renamed";
  // Saved without a notice on the bus, so it is the timer that has to bring the new name in.
  f.store->saveSession(renamed);
  // Half a second is enough for a tick to fall due; running the queue then carries out its work.
  f.queue.advance(500ms);
  f.queue.runPending();
  EXPECT_EQ(m.selectedSession()->name, "Busy, renamed");
  EXPECT_TRUE(m.isRefreshTimerRunning());
  // Completion stops it with the completed value selected.
  renamed.processingState = PS::completed;
  f.store->saveSession(renamed);
  f.queue.advance(500ms);
  f.queue.runPending();
  EXPECT_FALSE(m.isRefreshTimerRunning());
  // The completed value must end up selected: if the timer stopped without taking it over, the
  // view would stay on "processing" with nothing left to refresh it.
  EXPECT_EQ(m.selectedSession()->processingState, PS::completed);
  // Hiding stops it.
  const auto other = f.writeOnDisk("Other", PS::processing);
  m.setSelectedSession(other);
  EXPECT_TRUE(m.isRefreshTimerRunning());
  // The selection is still processing, so it is the hiding alone that stops the timer.
  m.handleDisappear();
  EXPECT_FALSE(m.isRefreshTimerRunning());
}

TEST(MenuBarViewModel, DeletingTheFollowedSessionStopsTheTimerAndClearsTheSelection) {
  test::PopoverFixture f;
  auto& m = f.build();
  m.handleAppear();
  const auto busy = f.writeOnDisk("Busy", PS::processing);
  m.setSelectedSession(busy);
  ASSERT_TRUE(m.isRefreshTimerRunning());
  f.store->deleteSession(busy.id);
  f.queue.advance(500ms);
  // The reload finds no session under this id. The timer has to stop along with the selection, or
  // it would go on ticking for a session that is gone.
  f.queue.runPending();
  EXPECT_FALSE(m.isRefreshTimerRunning());
  EXPECT_FALSE(m.hasSelection());
}

TEST(MenuBarViewModel, SessionDidUpdateReplacesTheSelectionOnTheMainQueue) {
  test::PopoverFixture f;
  const auto s = f.add("Before", f.clock);
  auto& m = f.build();
  m.setSelectedSession(s);
  // The model holds its own copy of the session, so renaming it in the store does not show yet.
  f.store->renameSession(s.id, "After");
  // Ignored: another id, a non-UUID payload, no payload.
  f.bus.post(common::Constants::sessionDidUpdate, base::Uuid::random());
  // The right id, but as text: the payload has to be a Uuid to count.
  f.bus.post(common::Constants::sessionDidUpdate, std::string(s.id.toString()));
  f.bus.post(common::Constants::sessionDidUpdate);
  EXPECT_EQ(m.selectedSession()->name, "Before");
  // From a pool thread: nothing changes until the main queue runs.
  std::thread([&] { f.bus.post(common::Constants::sessionDidUpdate, s.id); }).join();
  EXPECT_EQ(m.selectedSession()->name, "Before");
  f.queue.runPending();
  EXPECT_EQ(m.selectedSession()->name, "After");
  EXPECT_EQ(m.selectedSessionName(), "After");
}

TEST(MenuBarViewModel, EveryChangeOfTheShownSessionEndsEditingOnce) {
  test::PopoverFixture f;
  const auto a = f.add("A", localTime(2025, 3, 12, 9));
  const auto b = f.add("B", localTime(2025, 3, 12, 10));
  auto& m = f.build();
  int steps = 0;
  // Counts the endEditing signals, which tell an open editor to give up its input.
  base::ScopedConnection hook = m.endEditing.connect([&] { ++steps; });
  m.setSelectedSession(a);
  EXPECT_EQ(steps, 1);
  m.setEditingSessionName(true);
  m.setEditedSessionName("half typed");
  m.setSelectedSession(b);  // another selection
  EXPECT_EQ(steps, 2);
  EXPECT_FALSE(m.isEditingSessionName());
  // The half typed name is dropped with the selection it belonged to, so it cannot end up on B.
  EXPECT_EQ(m.editedSessionName(), "");
  // A fresh copy from the store with the same id. A refresh of the shown session must not break
  // off an edit in progress.
  m.setSelectedSession(*f.store->loadSession(b.id));  // the same session again: no step
  EXPECT_EQ(steps, 2);
  f.transcript->isListening.set(true);  // the live panel takes over
  EXPECT_EQ(steps, 3);
  // B has stayed selected under the live panel, so leaving the panel is a change of what is shown
  // and counts as a step.
  m.closeLivePanel();  // Back in the live panel
  EXPECT_EQ(steps, 4);
  m.clearSelectedSession();  // Back in the detail
  EXPECT_EQ(steps, 5);
}

TEST(MenuBarViewModel, FooterPickersAndSettings) {
  test::PopoverFixture f;
  f.catalogue.rows = {{"base", "Whisper Base"}, {"small", "Whisper Small"}};
  auto& m = f.build();
  ASSERT_EQ(m.downloadedModels().size(), 2);
  // The selected model need not be among the downloaded ones, so the picker must cope with an id
  // that has no row.
  EXPECT_EQ(m.selectedModel(), "voxtral") << "the default, which has no row";
  m.setSelectedModel("small");
  ASSERT_EQ(f.catalogue.selections.size(), 1u);
  EXPECT_EQ(f.catalogue.selections[0].first, "small");
  // The catalogue is given the new model and the one before it, so the old id has to be read
  // before the setting is overwritten.
  EXPECT_EQ(f.catalogue.selections[0].second, "voxtral");
  EXPECT_EQ(f.settings->string("selectedModel"), "small");
  m.setSelectedModel("small");
  EXPECT_EQ(f.catalogue.selections.size(), 1u) << "the current one runs nothing";
  m.setSelectedLanguage("nl");
  EXPECT_EQ(f.settings->string("selectedLanguage"), "nl");
  m.setSelectedLanguage("auto");
  EXPECT_EQ(f.settings->string("selectedLanguage"), "auto");
  int opened = 0;
  f.opener.setHook([&] { ++opened; });
  m.openSettings();
  EXPECT_EQ(opened, 1);
  m.quitApp();
  EXPECT_EQ(f.calls, std::vector<std::string>{"quit"});
  f.catalogue.rows.clear();
  // Changing the rows announces nothing by itself; the signal is what tells the model.
  f.catalogue.changed.emit();
  EXPECT_TRUE(m.downloadedModels().isEmpty());
}

TEST(MenuBarViewModel, AppearingRefreshesTheCatalogue) {
  test::PopoverFixture f;
  auto& m = f.build();
  m.handleAppear();
  m.handleDisappear();
  m.handleAppear();
  // One refresh for each appearance. Building the model and hiding the popover add none, or the
  // count would be higher.
  EXPECT_EQ(f.catalogue.refreshes, 2);
}

}  // namespace
}  // namespace mirel::ui::popover
