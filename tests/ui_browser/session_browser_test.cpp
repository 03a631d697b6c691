// The session browser's state over the real store, settings and
// re-transcription service: the day list's headers and empty states, the
// rows, deleting after a confirmation, the filter bar and its shortcuts, and
// the month calendar's slots and counts.
#include <gtest/gtest.h>

#include <fstream>

#include "base/logging.h"
#include "browser_fixture.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "ui/popover/calendar_model.h"

namespace mirel::ui::popover {
namespace {

using test::localTime;
using PS = session::Session::ProcessingState;
namespace fs = std::filesystem;

// Keeps the order of the list, so a comparison with the result checks sorting as well as content.
std::vector<std::string> names(MenuBarViewModel& m) {
  std::vector<std::string> out;
  for (const auto& s : m.filteredSessions()->sessions()) out.push_back(s.name);
  return out;
}

// Matches the full stored name, not the name in the face, which may be shortened. The pointer
// leads into the model's list and is not owned; it is null when no row matches.
const SessionListModel::RowFace* rowNamed(MenuBarViewModel& m, const std::string& name) {
  const auto& list = *m.filteredSessions();
  for (int row = 0; row < list.count(); ++row)
    if (list.sessions()[static_cast<std::size_t>(row)].name == name) return &list.face(row);
  return nullptr;
}

// Neither session is from today, the selected day, so the counts also show that a search looks
// across days.
TEST(SessionBrowser, ResultsHeaderCountsAndTheEmptyStatesFollowTheFilterAndTheDay) {
  test::BrowserFixture f;
  f.write(f.session("Lab notes", localTime(2026, 12, 15, 9)));
  f.write(f.session("Lab review", localTime(2026, 11, 2, 9)));
  f.reload();
  auto& m = f.open();
  SessionBrowser& b = *m.browser();

  const struct {
    const char* query;
    const char* results;
  } counts[] = {{"zzz", "0 results"}, {"notes", "1 result"}, {"lab", "2 results"}};
  // The singular is used for exactly one result; zero takes the plural.
  for (const auto& c : counts) {
    m.setSearchQuery(c.query);
    EXPECT_EQ(b.resultsText(), c.results) << c.query;
  }

  struct Empty {
    const char* what;
    const char* query;
    session::Date day;
    const char *symbol, *title, *subtitle;
  };
  // The first case selects today and still expects the search wording: an active filter decides
  // the text before the day does. Without a filter, today and other days differ in the subtitle
  // alone.
  const Empty empties[] = {
      {"filter active", "zzz", f.clock, "magnifyingglass", "No matching sessions",
       "Try a different search term or clear filters"},
      {"today", "", localTime(2026, 12, 16, 8), "waveform", "No sessions for this day",
       "Start recording to create your first session"},
      {"another day", "", localTime(2026, 12, 3, 8), "waveform", "No sessions for this day",
       "No recordings were made on this day"},
  };
  // Each case sets both query and day, so nothing carries over from the one before.
  for (const auto& e : empties) {
    m.setSearchQuery(e.query);
    m.setSelectedDate(e.day);
    EXPECT_EQ(m.filteredSessions()->count(), 0) << e.what;
    EXPECT_EQ(b.emptySymbol(), e.symbol) << e.what;
    EXPECT_EQ(b.emptyTitle(), e.title) << e.what;
    EXPECT_EQ(b.emptySubtitle(), e.subtitle) << e.what;
  }
  // The query is used as typed. Trimmed, it would be empty and the filter would be off.
  m.setSearchQuery(" ");
  EXPECT_TRUE(m.isFilterActive()) << "a blank is a filter, untrimmed";
  EXPECT_EQ(b.resultsText(), "2 results") << "both names hold a blank";
}

// The fixture's clock stands on December 16, 2026, so that day is the last one that can be
// reached.
TEST(SessionBrowser, DayHeaderStepsLocalDaysNeverPastToday) {
  test::BrowserFixture f;
  auto& m = f.open();
  SessionBrowser& b = *m.browser();
  EXPECT_EQ(b.dayTitle(), "Wednesday, December 16, 2026");
  EXPECT_FALSE(b.canGoToNextDay());
  m.goToNextDay();
  EXPECT_EQ(b.dayTitle(), "Wednesday, December 16, 2026") << "next day on today changes nothing";

  m.goToPreviousDay();
  EXPECT_EQ(b.dayTitle(), "Tuesday, December 15, 2026");
  EXPECT_TRUE(b.canGoToNextDay());
  m.goToNextDay();
  EXPECT_EQ(b.dayTitle(), "Wednesday, December 16, 2026");

  // The step back must carry over into the month and the year before.
  m.setSelectedDate(localTime(2026, 1, 1, 10));
  m.goToPreviousDay();
  EXPECT_EQ(b.dayTitle(), "Wednesday, December 31, 2025");

  // Across the spring change of clocks the day is 23 hours long; the time of day stays.
  m.setSelectedDate(localTime(2026, 3, 29, 12));
  m.goToPreviousDay();
  EXPECT_EQ(m.selectedDate(), localTime(2026, 3, 28, 12));
  // The clocks go forward during the night to the 29th, so noon to noon is 23 hours. Stepping by a
  // fixed 24 hours would land on 11:00 on the 28th. This needs a local time zone that changes on
  // that date.
  EXPECT_EQ(m.selectedDate() - localTime(2026, 3, 29, 12), -std::chrono::hours(23));
  EXPECT_EQ(b.dayTitle(), "Saturday, March 28, 2026");
}

// Writes one session for each thing a row can show, loads them together and then looks at each
// face by name.
TEST(SessionBrowser, RowsShowSourceMediaTimeWordsTagsSpeakersAndState) {
  test::BrowserFixture f;
  // The sessions share one time, so their order in the list says nothing and rows are looked up by
  // name.
  const auto at = localTime(2026, 12, 16, 15, 4);
  const struct {
    session::AudioSource source;
    const char* symbol;
  } sources[] = {
      {session::AudioSource::microphone, "mic.fill"},
      {session::AudioSource::systemAudio, "speaker.wave.2.fill"},
      {session::AudioSource::systemAudioAndMicrophone, "mic.badge.plus"},
      {session::AudioSource::manual, "square.and.pencil"},
      {session::AudioSource::audioImport, "square.and.arrow.down"},
  };
  for (const auto& src : sources) {
    auto s = f.session(std::string("source ") + src.symbol, at);
    s.audioSource = src.source;
    f.write(s);
  }
  auto media = f.session("media", at);
  f.addMedia(media);
  f.write(media);
  auto onlyVideoFile = f.session("video file", at);
  // Only the path is set, to a place outside the session's own folder, so the video mark has to
  // come from the path.
  onlyVideoFile.videoFilePath = (f.sessionsDir() / "elsewhere.mov").string();
  f.write(onlyVideoFile);
  auto silent = f.session("no words", at);
  silent.segments.clear();
  f.write(silent);
  auto one = f.session("one word", at);
  one.segments = {test::segment("hello")};
  f.write(one);
  auto threeTags = f.session("three tags", at);
  // Given out of order to show that the row lists tags sorted.
  threeTags.tags = {"c", "a", "b"};
  f.write(threeTags);
  auto fiveTags = f.session("five tags", at);
  fiveTags.tags = {"e", "d", "c", "b", "a"};
  f.write(fiveTags);
  auto twoNames = f.session("two names", at);
  // Four speakers but two different names: the row shows each name once, so nothing is left over
  // for a "+" count.
  twoNames.speakerNames = {{0, "Ann"}, {1, "Bob"}, {2, "Ann"}, {3, "Bob"}};
  f.write(twoNames);
  auto fiveNames = f.session("five names", at);
  fiveNames.speakerNames = {{0, "Eve"}, {1, "Dan"}, {2, "Cy"}, {3, "Bob"}, {4, "Ann"}};
  f.write(fiveNames);
  auto many = f.session("many tags", at);
  // Numbers from 1000 up have four digits each, so sorting them as text equals sorting them as
  // numbers.
  for (int i = 0; i < 400; ++i) many.tags.insert("t" + std::to_string(1000 + i));
  for (int i = 0; i < 300; ++i) many.speakerNames[i] = "s" + std::to_string(1000 + i);
  f.write(many);
  auto recording = f.session("recording and processing", at);
  // This session is also put into processing below, to see which of the two states the row shows.
  recording.isRecording = true;
  f.write(recording);
  auto busy = f.session("processing", at);
  f.write(busy);
  auto busyWithStatus = f.session("processing with status", at);
  f.write(busyWithStatus);
  auto done = f.session("completed", at);
  done.processingState = PS::completed;
  f.write(done);
  // A name of 4 MiB, far beyond what a row can list.
  const std::string huge(4 * 1024 * 1024, 'n');
  auto longName = f.session(huge, at);
  f.write(longName);
  f.reload();
  // Loading resets a processing state left behind; these are processing now.
  f.store->updateProcessingState(recording.id, PS::processing);
  f.store->updateProcessingState(busy.id, PS::processing);
  // The optional text replaces the default "Processing..." on the row.
  f.store->updateProcessingState(busyWithStatus.id, PS::processing, std::string("Identifying speakers..."));
  auto& m = f.open();
  // Five source sessions and fourteen others. rowNamed gives null for a missing row, so the count
  // is settled before its results are used.
  ASSERT_EQ(m.filteredSessions()->count(), 19);

  for (const auto& src : sources)
    EXPECT_EQ(rowNamed(m, std::string("source ") + src.symbol)->sourceSymbol, src.symbol);

  const auto* plain = rowNamed(m, "source mic.fill");
  EXPECT_FALSE(plain->hasAudio || plain->hasVideo || plain->hasScreenshots);
  const auto* withMedia = rowNamed(m, "media");
  EXPECT_TRUE(withMedia->hasAudio && withMedia->hasVideo && withMedia->hasScreenshots);
  EXPECT_TRUE(rowNamed(m, "video file")->hasVideo) << "hasVideo, not the folder alone";

  EXPECT_EQ(plain->timeText, "Dec 16, 2026, 3:04 PM");
  EXPECT_EQ(plain->wordsText, "\u2022 3 words");
  EXPECT_EQ(rowNamed(m, "no words")->wordsText, "") << "the date only";
  EXPECT_EQ(rowNamed(m, "one word")->wordsText, "\u2022 1 words");

  // Three tags just fit, so there is no "+" text; the fourth is what starts it.
  EXPECT_EQ(rowNamed(m, "three tags")->tags, QStringList({"a", "b", "c"}));
  EXPECT_EQ(rowNamed(m, "three tags")->moreTags, "");
  EXPECT_EQ(rowNamed(m, "five tags")->tags, QStringList({"a", "b", "c"}));
  // Five tags less the three shown leave two.
  EXPECT_EQ(rowNamed(m, "five tags")->moreTags, "+2");
  // Names are made unique before they are cut to three, otherwise "+1" would be shown here.
  EXPECT_EQ(rowNamed(m, "two names")->speakers, QStringList({"Ann", "Bob"}));
  EXPECT_EQ(rowNamed(m, "two names")->moreSpeakers, "");
  EXPECT_EQ(rowNamed(m, "five names")->speakers, QStringList({"Ann", "Bob", "Cy"}));
  EXPECT_EQ(rowNamed(m, "five names")->moreSpeakers, "+2");
  EXPECT_EQ(rowNamed(m, "many tags")->tags.size(), 3);
  // 400 tags less three shown give 397, and below 300 speakers less three give 297.
  EXPECT_EQ(rowNamed(m, "many tags")->moreTags, "+397");
  EXPECT_EQ(rowNamed(m, "many tags")->moreSpeakers, "+297");

  // Recording takes precedence over processing when a session is in both.
  EXPECT_EQ(rowNamed(m, "recording and processing")->indicator, "recording");
  EXPECT_EQ(rowNamed(m, "processing")->indicator, "processing");
  EXPECT_EQ(rowNamed(m, "processing")->statusText, "Processing...");
  EXPECT_EQ(rowNamed(m, "processing with status")->statusText, "Identifying speakers...");
  EXPECT_EQ(rowNamed(m, "completed")->indicator, "chevron");
  // A session with no processing going on has the same indicator as a completed one.
  EXPECT_EQ(plain->indicator, "chevron");

  // Found by its full length, since the lookup compares stored names and the cut is made in the
  // face.
  const auto* shortened = rowNamed(m, huge);
  ASSERT_NE(shortened, nullptr);
  // The extra character is the ellipsis that marks the cut.
  EXPECT_LE(shortened->name.size(), static_cast<qsizetype>(SessionListModel::kMaxListedNameCharacters) + 1);
  EXPECT_TRUE(shortened->name.endsWith(QChar(0x2026)));
  // Read back from the store, to show that the shortening stays in the row and is not saved.
  EXPECT_EQ(f.store->loadSession(longName.id)->name, huge) << "the stored name is untouched";
}

TEST(SessionBrowser, ADateDecadesAwayListsAndCounts) {
  test::BrowserFixture f;
  f.write(f.session("far back", localTime(1931, 5, 4, 10)));
  f.write(f.session("far ahead", localTime(2199, 5, 4, 10)));
  f.reload();
  auto& m = f.open();
  m.setSelectedDate(localTime(1931, 5, 4, 12));
  EXPECT_EQ(names(m), std::vector<std::string>{"far back"});
  EXPECT_EQ(m.browser()->dayTitle(), "Monday, May 4, 1931");
  // The calendar is switched on before its month is read, because in list mode its counts are not
  // kept up to date.
  m.setSessionViewMode(SessionViewMode::calendar);
  m.setDisplayedMonth(localTime(1931, 5, 20, 12));
  f.queue.runPending();
  const auto& slots = m.browser()->calendar()->slots();
  // Slots are compared by date and not by index, so the blanks before the 1st do not matter; a
  // blank has no date and cannot match.
  const auto may4 = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.date == QDate(1931, 5, 4); });
  ASSERT_NE(may4, slots.end());
  EXPECT_EQ(may4->count, 1);
  m.setSearchQuery("far");
  EXPECT_EQ(m.filteredSessions()->count(), 2);
  // The newest session comes first, so 2199 stands in row 0 and 1931 in row 1.
  EXPECT_EQ(m.filteredSessions()->face(0).timeText, "May 4, 2199, 10:00 AM");
}

// Three sessions of one day with media on disk, held so that ids[i] is the session in row i.
class SessionDeletion : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Standup", "Review", "Retro"}) {
      // The hour falls as ids grows: 11, 10 and 9 o'clock. Newest first, the rows then keep the
      // order in which they were written.
      auto s = f.session(name, localTime(2026, 12, 16, 11 - static_cast<int>(ids.size())));
      f.addMedia(s);
      f.write(s);
      ids.push_back(s.id);
    }
    f.reload();
    m = &f.open();
    ASSERT_EQ(names(*m), (std::vector<std::string>{"Standup", "Review", "Retro"}));
  }
  // The four files a session has here: its record, the audio, one video and one screenshot, the
  // last two in a folder named after the id.
  std::vector<fs::path> filesOf(const base::Uuid& id) {
    const auto dir = f.sessionsDir();
    const auto text = id.toString();
    return {dir / (text + ".json.gz"), dir / (text + ".m4a"), dir / text / "videos" / "recording_001.mp4",
            dir / text / "screenshots" / "screenshot_001.jpg"};
  }
  test::BrowserFixture f;
  std::vector<base::Uuid> ids;
  // Points at the fixture's model and is not owned; it is set at the end of SetUp, once the
  // sessions are loaded.
  MenuBarViewModel* m = nullptr;
};

TEST_F(SessionDeletion, CancelKeepsEveryFileDeleteRemovesThemAndTheRow) {
  SessionBrowser& b = *m->browser();
  // The request only remembers the row and raises the question. Files are touched by the
  // confirmation, not before.
  b.requestSessionDeletion(1);
  ASSERT_TRUE(b.showDeleteSessionConfirmation());
  EXPECT_EQ(b.deleteSessionMessage(),
            "\"Review\" and its audio, videos and screenshots will be deleted. This cannot be undone.");
  b.cancelSessionDeletion();
  EXPECT_FALSE(b.showDeleteSessionConfirmation());
  for (const auto& file : filesOf(ids[1])) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(m->filteredSessions()->count(), 3);

  // The same row is asked for again, as Cancel dropped the first request.
  b.requestSessionDeletion(1);
  b.confirmSessionDeletion();
  EXPECT_FALSE(b.showDeleteSessionConfirmation());
  for (const auto& file : filesOf(ids[1])) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(f.sessionsDir() / ids[1].toString())) << "its emptied folder goes too";
  EXPECT_EQ(names(*m), (std::vector<std::string>{"Standup", "Retro"}));
  // A neighbour's files are checked too, so a deletion reaching beyond its own id would show.
  for (const auto& file : filesOf(ids[0])) EXPECT_TRUE(fs::exists(file)) << "others stay: " << file;

  // Two rows are left, so 7 is out of range and nothing becomes pending. Confirming then has
  // nothing to delete and the count stays at two.
  b.requestSessionDeletion(7);
  EXPECT_FALSE(b.showDeleteSessionConfirmation()) << "no such row";
  b.confirmSessionDeletion();
  EXPECT_EQ(m->filteredSessions()->count(), 2);
}

TEST_F(SessionDeletion, TheHighlightOnTheLastRowMovesToTheFirst) {
  // Rows are 0 to 2, and stepping back with no highlight wraps to 2.
  m->perform(KeyAction::highlightPrevious);  // from none to the last row
  ASSERT_EQ(m->highlightedIndex(), 2);
  EXPECT_TRUE(m->filteredSessions()->data(m->filteredSessions()->index(2), SessionListModel::HighlightedRole).toBool());
  m->browser()->requestSessionDeletion(2);
  m->browser()->confirmSessionDeletion();
  // With two rows left, index 2 no longer exists. The highlight goes to the first row, not to the
  // new last one.
  EXPECT_EQ(m->highlightedIndex(), 0);
  EXPECT_TRUE(m->filteredSessions()->data(m->filteredSessions()->index(0), SessionListModel::HighlightedRole).toBool());
}

// A job that outlived its session could save its result and bring the deleted files back, so the
// order of cancelling and deleting is checked through the log.
TEST_F(SessionDeletion, ASessionUnderReTranscriptionHasItsJobCancelledFirst) {
  // Set up before the job starts, so the messages of both steps are caught.
  base::LogCapture log;
  f.retranscription->retranscribe(ids[0], "base");
  // The job counts as running as soon as it is asked for, before the queue has run any of it.
  ASSERT_TRUE(f.retranscription->isTranscribing(ids[0]));
  m->browser()->requestSessionDeletion(0);
  m->browser()->confirmSessionDeletion();
  // Gives a leftover step of the job its chance to run; without this the file checks below would
  // prove little.
  f.queue.runPending();  // the job's first step, had it not been stopped
  EXPECT_FALSE(f.retranscription->isTranscribing());
  const auto lines = log.messages();
  const std::string cancelled = "Transcription cancelled for session: " + ids[0].toString();
  const std::string deleted = "Deleted session " + ids[0].toString();
  const auto c = std::find(lines.begin(), lines.end(), cancelled);
  const auto d = std::find(lines.begin(), lines.end(), deleted);
  ASSERT_NE(c, lines.end());
  ASSERT_NE(d, lines.end());
  // Compares positions in the log: the cancellation must come before the deletion, not merely
  // appear.
  EXPECT_LT(c - lines.begin(), d - lines.begin());
  for (const auto& file : filesOf(ids[0])) EXPECT_FALSE(fs::exists(file)) << "nothing wrote it back: " << file;
  EXPECT_FALSE(f.store->loadSession(ids[0]));
}

TEST(SessionBrowserFilterBar, ChipRowsFollowTheStoreAndTheRulesOfTheSearch) {
  test::BrowserFixture f;
  f.write(f.session("untagged", localTime(2026, 12, 16, 8)));
  f.reload();
  auto& m = f.open();
  SessionBrowser& b = *m.browser();
  // With no tag and no speaker in the store there is nothing to choose, so both rows are hidden.
  EXPECT_FALSE(b.showsTagRow());
  EXPECT_FALSE(b.showsSpeakerRow());
  EXPECT_EQ(b.recordHint(), "Press Ctrl+Alt+Space to record");
  // The chord the desktop registered the key under, once it is known.
  int hinted = 0;
  // Counts the signals, since the hint's text alone would not show whether the view was told, or
  // told twice.
  QObject::connect(&b, &SessionBrowser::recordHintChanged, [&hinted] { ++hinted; });
  f.settings->setString(common::keys::hotkeyDisplay, "Ctrl+Alt+R");
  // The settings change reaches the browser through the queue, so the hint is read after it has
  // run.
  f.queue.runPending();
  EXPECT_EQ(hinted, 1);
  EXPECT_EQ(b.recordHint(), "Press Ctrl+Alt+R to record");
  // Without a stored chord the hint falls back to the default one.
  f.settings->remove(common::keys::hotkeyDisplay);
  f.queue.runPending();
  EXPECT_EQ(b.recordHint(), "Press Ctrl+Alt+Space to record");

  auto work = f.session("work only", localTime(2026, 12, 10, 8));
  work.tags = {"work"};
  work.speakerNames = {{0, "Ann"}};
  auto home = f.session("home only", localTime(2026, 12, 11, 8));
  home.tags = {"home"};
  home.speakerNames = {{0, "Ann"}, {1, "Bob"}};
  auto other = f.session("other", localTime(2026, 12, 12, 8));
  other.tags = {"other"};
  other.speakerNames = {{0, "Bob"}};
  for (const auto* s : {&work, &home, &other}) f.write(*s);
  f.reload();
  // The model is opened again on the enlarged store, and the checks below use this one and its
  // browser.
  auto& m2 = f.open();
  SessionBrowser& b2 = *m2.browser();
  EXPECT_TRUE(b2.showsTagRow());
  EXPECT_TRUE(b2.showsSpeakerRow());
  // Names come sorted and once each, though "Ann" and "Bob" each occur in two sessions.
  EXPECT_EQ(b2.tagChips()->names(), (std::vector<std::string>{"home", "other", "work"}));
  EXPECT_EQ(b2.speakerChips()->names(), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_FALSE(b2.hasTagSelection());

  // Selected tags widen the result: a session with either one matches. The 11th comes before the
  // 10th, so "home only" leads.
  b2.toggleTagFilter("work");
  b2.toggleTagFilter("home");
  EXPECT_TRUE(b2.hasTagSelection());
  EXPECT_EQ(names(m2), (std::vector<std::string>{"home only", "work only"})) << "either tag";
  // Chip 0 is "home", which is selected; chip 1 is "other", which is not.
  EXPECT_TRUE(b2.tagChips()->data(b2.tagChips()->index(0), FilterChipModel::SelectedRole).toBool());
  EXPECT_FALSE(b2.tagChips()->data(b2.tagChips()->index(1), FilterChipModel::SelectedRole).toBool());
  b2.toggleTagFilter("work");
  EXPECT_EQ(names(m2), std::vector<std::string>{"home only"}) << "a selected chip tapped again deselects";
  b2.clearTagFilter();
  EXPECT_FALSE(b2.hasTagSelection());

  // Selected speakers narrow the result, unlike tags. Of the three sessions only "home only" has
  // both Ann and Bob.
  b2.toggleSpeakerFilter("Ann");
  b2.toggleSpeakerFilter("Bob");
  EXPECT_EQ(names(m2), std::vector<std::string>{"home only"}) << "both names";
  EXPECT_TRUE(b2.hasSpeakerSelection());
  b2.clearSpeakerFilter();
  EXPECT_FALSE(m2.isFilterActive());

  // Hover belongs to one chip at a time, and an empty name clears it.
  b2.setHoveredTag("other");
  EXPECT_TRUE(b2.tagChips()->data(b2.tagChips()->index(1), FilterChipModel::HoveredRole).toBool());
  EXPECT_FALSE(b2.tagChips()->data(b2.tagChips()->index(0), FilterChipModel::HoveredRole).toBool());
  b2.setHoveredTag("");
  EXPECT_FALSE(b2.tagChips()->data(b2.tagChips()->index(1), FilterChipModel::HoveredRole).toBool());
}

TEST(SessionBrowserFilterBar, DeletingATagAsksThenRemovesItEverywhereAndFromTheSelection) {
  test::BrowserFixture f;
  auto a = f.session("a", localTime(2026, 12, 16, 8));
  a.tags = {"work", "x"};
  auto b = f.session("b", localTime(2026, 12, 1, 8));
  b.tags = {"work"};
  f.write(a);
  f.write(b);
  f.reload();
  auto& m = f.open();
  SessionBrowser& browser = *m.browser();
  // Gives the stored file of a session, so its bytes can be compared before and after.
  const auto fileOf = [&](const session::Session& s) { return f.sessionsDir() / (s.id.toString() + ".json.gz"); };
  const std::string before = test::readFile(fileOf(a)) + test::readFile(fileOf(b));

  // The tag is also selected as a filter, so deleting it has to clean up the selection as well as
  // the sessions.
  browser.toggleTagFilter("work");
  browser.requestTagDeletion("work");
  EXPECT_TRUE(browser.showDeleteTagConfirmation());
  EXPECT_EQ(browser.deleteTagMessage(),
            "This will remove the tag \"work\" from all sessions. This cannot be undone.");
  browser.cancelTagDeletion();
  EXPECT_FALSE(browser.showDeleteTagConfirmation());
  EXPECT_EQ(browser.tagToDelete(), "");
  // Compares the raw bytes, so even a rewrite with altered content would be noticed.
  EXPECT_EQ(test::readFile(fileOf(a)) + test::readFile(fileOf(b)), before) << "Cancel changes no file";

  browser.requestTagDeletion("work");
  browser.deleteTagFromAllSessions();
  // The chips follow the store through the queue, so it must run before they are read.
  f.queue.runPending();
  EXPECT_FALSE(browser.showDeleteTagConfirmation());
  // Session "a" loses "work" but keeps "x": one tag is taken out and the rest of the set stays.
  EXPECT_EQ(f.store->allTags(), std::set<std::string>{"x"});
  EXPECT_FALSE(browser.hasTagSelection()) << "gone from the selection";
  EXPECT_EQ(browser.tagChips()->names(), std::vector<std::string>{"x"});

  browser.requestTagDeletion("x");
  browser.deleteTagFromAllSessions();
  f.queue.runPending();
  EXPECT_FALSE(browser.showsTagRow()) << "with the last tag the row goes";

  browser.requestTagDeletion("");
  EXPECT_EQ(browser.deleteTagMessage(), "") << "no tag, no message";
}

// A deletion through the browser takes the tag out of the selection, but a change made directly in
// the store does not. The row must then stay visible, or the filter could not be cleared.
TEST(SessionBrowserFilterBar, ASelectedTagRemovedElsewhereKeepsItsRowAndClear) {
  test::BrowserFixture f;
  auto a = f.session("tagged", localTime(2026, 12, 16, 8));
  a.tags = {"work"};
  f.write(a);
  f.reload();
  auto& m = f.open();
  SessionBrowser& b = *m.browser();
  b.toggleTagFilter("work");
  ASSERT_EQ(names(m), std::vector<std::string>{"tagged"});
  f.store->updateTags(a.id, {});  // the tag manager, say
  f.queue.runPending();
  EXPECT_TRUE(f.store->allTags().empty());
  EXPECT_TRUE(b.showsTagRow()) << "its Clear stays reachable";
  EXPECT_TRUE(b.hasTagSelection()) << "the selection is not pruned";
  // The chips come from the store's tags and not from the selection, so the row is shown here
  // without a chip in it.
  EXPECT_EQ(b.tagChips()->count(), 0);
  // The filter still applies, and no session has the tag any more.
  EXPECT_EQ(b.resultsText(), "0 results");
  b.clearTagFilter();
  EXPECT_FALSE(m.isFilterActive());
  EXPECT_EQ(names(m), std::vector<std::string>{"tagged"}) << "the day list is back";
  // With the selection gone too, nothing keeps the row visible.
  EXPECT_FALSE(b.showsTagRow());
}

TEST(SessionBrowserFilterBar, ShortcutsSetTheTabPostOnceAndOpenOnceAndPlusAsksForTheSheet) {
  // Each icon is paired with the tab it must set and the notification it must post.
  const struct {
    const char* what;
    void (SessionBrowser::*action)();
    const char* tab;
    std::string_view notification;
  } cases[] = {
      {"tag icon", &SessionBrowser::openTagManager, "tags", common::Constants::openTagManagerSettings},
      {"speaker icon", &SessionBrowser::openVoiceProfileSettings, "voiceProfiles",
       common::Constants::openVoiceProfilesSettings},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no tab or count is left over from the one before.
    test::BrowserFixture f;
    int opened = 0;
    std::optional<std::string> tabWhenOpened;
    // The tab is read while the opening happens, so setting it afterwards would fail the test even
    // if the final value were right.
    f.opener.setHook([&] {
      ++opened;
      tabWhenOpened = f.opener.pendingTab();
    });
    std::map<std::string, int> posted;
    std::vector<base::ScopedObserver> observers;
    // Both notifications are watched in both cases, so one posted by the wrong icon is seen.
    for (auto name : {common::Constants::openTagManagerSettings, common::Constants::openVoiceProfilesSettings})
      observers.emplace_back(f.bus, name, [&posted, name](const base::Event&) { ++posted[std::string(name)]; });
    auto& m = f.open();
    (m.browser()->*c.action)();
    EXPECT_EQ(opened, 1) << c.what;
    EXPECT_EQ(tabWhenOpened, c.tab) << c.what;
    // Comparing the whole map asks for exactly one post of the right name and none of the other.
    EXPECT_EQ(posted, (std::map<std::string, int>{{std::string(c.notification), 1}})) << c.what;
  }
  test::BrowserFixture f;
  auto& m = f.open();
  EXPECT_FALSE(m.browser()->showNewSessionSheet());
  m.browser()->setShowNewSessionSheet(true);
  EXPECT_TRUE(m.browser()->showNewSessionSheet());
}

// ---------------------------------------------------------------- calendar

TEST(MonthCalendar, SlotsStartOnMondayAndFillWholeWeeks) {
  // Blanks and days are rounded up to whole weeks of seven. December 2026 has 1 blank and 31 days,
  // 32 in all, which makes 35 slots in 5 rows; November has 6 and 30, 36 in all, which makes 42 in
  // 6.
  const struct {
    QDate month;
    int blanksBefore, slots, rows, gridHeight;
  } cases[] = {
      {QDate(2026, 6, 10), 0, 35, 5, 200},   // starts on a Monday
      {QDate(2026, 11, 10), 6, 42, 6, 212},  // starts on a Sunday: six rows get their height
      {QDate(2026, 12, 10), 1, 35, 5, 200},
      {QDate(2027, 2, 10), 0, 28, 4, 200},   // 28 days from a Monday: four rows, nothing after
  };
  for (const auto& c : cases) {
    // The slots are first checked on the plain function, then rows and height on the model.
    const auto days = calendarDays(c.month);
    EXPECT_EQ(static_cast<int>(days.size()), c.slots) << c.month.toString().toStdString();
    // A blank is a slot without a date, so counting stops at the first slot that has one.
    int blanks = 0;
    while (blanks < static_cast<int>(days.size()) && !days[static_cast<std::size_t>(blanks)]) ++blanks;
    EXPECT_EQ(blanks, c.blanksBefore) << c.month.toString().toStdString();
    // The slot after the blanks must be the 1st, although the 10th was passed in: any day stands
    // for its month.
    EXPECT_EQ(days[static_cast<std::size_t>(blanks)], QDate(c.month.year(), c.month.month(), 1));

    test::BrowserFixture f;
    auto& m = f.open();
    m.setSessionViewMode(SessionViewMode::calendar);
    m.setDisplayedMonth(test::localTime(c.month.year(), c.month.month(), 10, 12));
    EXPECT_EQ(m.browser()->calendar()->rows(), c.rows);
    EXPECT_EQ(m.browser()->calendar()->gridHeight(), c.gridHeight);
  }
  // An invalid date has no month, so there are no slots at all.
  EXPECT_TRUE(calendarDays(QDate()).empty());
}

TEST(MonthCalendar, NavigationStopsAtThisMonthAndFutureDaysCannotBePicked) {
  test::BrowserFixture f;
  auto& m = f.open();
  SessionBrowser& b = *m.browser();
  CalendarModel& cal = *b.calendar();
  m.setSessionViewMode(SessionViewMode::calendar);
  EXPECT_EQ(cal.monthTitle(), "December 2026");
  EXPECT_FALSE(cal.canGoToNextMonth());
  // The step is refused in the method itself and not just by a disabled button.
  b.goToNextMonth();
  EXPECT_EQ(cal.monthTitle(), "December 2026");
  // Today, the 16th, is also the day selected at the start. It is not a future day itself; those
  // begin with the 17th.
  for (const auto& slot : cal.slots()) {
    if (!slot.date) continue;
    EXPECT_EQ(slot.future, slot.date->day() > 16) << slot.date->day();
    EXPECT_EQ(slot.today, slot.date->day() == 16);
    EXPECT_EQ(slot.selected, slot.date->day() == 16);
  }
  // Slot 0 is blank and slot 1 is the 1st, so in this month a day's slot number equals the day.
  const int day17 = 1 + 16;  // one blank, then the 1st
  b.selectCalendarDay(day17);
  EXPECT_EQ(b.dayTitle(), "Wednesday, December 16, 2026") << "a future day is not picked";

  b.goToPreviousMonth();
  EXPECT_EQ(cal.monthTitle(), "November 2026");
  EXPECT_TRUE(cal.canGoToNextMonth());
  // Thirteen steps from November 2026 lead past November 2025 to October 2025, so the year changes
  // twice on the way.
  for (int i = 0; i < 13; ++i) b.goToPreviousMonth();
  EXPECT_EQ(cal.monthTitle(), "October 2025");
  b.goToNextMonth();
  EXPECT_EQ(cal.monthTitle(), "November 2025");

  // Near the end of what a session date holds, a step that cannot be formed keeps the month.
  m.setDisplayedMonth(session::Date(session::Date::duration::max() - std::chrono::hours(24 * 40)));
  const QString edge = cal.monthTitle();
  // Ten days above the lowest value a date can hold, a whole month back would fall below it. The
  // step must then leave the month alone and not wrap around.
  m.setDisplayedMonth(session::Date(session::Date::duration::min() + std::chrono::hours(24 * 10)));
  const QString start = cal.monthTitle();
  b.goToPreviousMonth();
  EXPECT_EQ(cal.monthTitle(), start);
  EXPECT_FALSE(edge.isEmpty());
}

// A day takes in both its first midnight and the one that ends it, so a session at exactly 0:00
// belongs to two days. The calendar counts and the day list must agree on this.
TEST(MonthCalendar, CountsFollowTheFiltersAndMidnightCountsForTwoDays) {
  test::BrowserFixture f;
  auto lab = f.session("Lab notes", localTime(2026, 12, 3, 10));
  auto transcript = f.session("Weekly", localTime(2026, 12, 3, 11));
  transcript.segments = {test::segment("the ABC plan")};
  auto tagged = f.session("Tagged", localTime(2026, 12, 4, 10));
  tagged.tags = {"work", "Abroad"};
  auto both = f.session("Both", localTime(2026, 12, 5, 10));
  both.speakerNames = {{0, "Ann"}, {1, "Bob"}};
  auto onlyAnn = f.session("Ann alone", localTime(2026, 12, 5, 11));
  onlyAnn.speakerNames = {{0, "Ann"}};
  auto midnight = f.session("Midnight", localTime(2026, 12, 8, 0));
  // Lies in January, yet it counts for December 31, so counting must reach the midnight after the
  // month's last day.
  auto lastMidnight = f.session("Into January", localTime(2027, 1, 1, 0));
  auto november = f.session("November", localTime(2026, 11, 30, 23, 59));
  for (const auto* s : {&lab, &transcript, &tagged, &both, &onlyAnn, &midnight, &lastMidnight, &november}) f.write(*s);
  f.reload();
  auto& m = f.open();
  SessionBrowser& b = *m.browser();
  CalendarModel& cal = *b.calendar();
  m.setSessionViewMode(SessionViewMode::calendar);
  // A day with no slot gives -1, which keeps it apart from a day with no sessions.
  const auto count = [&](int day) {
    for (const auto& slot : cal.slots())
      if (slot.date && slot.date->day() == day) return slot.count;
    return -1;
  };
  // The blank adds one and counting from zero takes one off, so the 5th is slot 5.
  const auto row = [&](int day) { return 1 + day - 1; };  // December 2026 has one blank

  EXPECT_EQ(count(1), 0) << "November's last minute stays in November";
  EXPECT_EQ(count(3), 2);
  EXPECT_EQ(count(5), 2);
  EXPECT_EQ(count(7), 1) << "midnight ends the 7th";
  EXPECT_EQ(count(8), 1) << "and starts the 8th";
  EXPECT_EQ(count(31), 1) << "the new year's midnight ends the 31st";
  // The list is asked for the same two days, to show that it follows the calendar's rule.
  for (int day : {7, 8}) {
    m.setSelectedDate(localTime(2026, 12, day, 12));
    EXPECT_EQ(names(m), std::vector<std::string>{"Midnight"}) << "listed on the " << day << "th too";
  }
  // Back to today, so the filter checks start from the usual day.
  m.setSelectedDate(f.clock);

  // The search ignores case and looks at names, transcripts and tags: "Lab notes", "the ABC plan"
  // and the tag "Abroad" all contain it.
  m.setSearchQuery("ab");
  EXPECT_EQ(count(3), 2) << "\"Lab notes\" and a transcript with \"AB\"";
  EXPECT_EQ(count(4), 1) << "a tag containing it";
  EXPECT_EQ(count(5), 0);
  m.setSearchQuery("");

  b.toggleTagFilter("work");
  EXPECT_EQ(count(3), 0);
  EXPECT_EQ(count(4), 1);
  b.clearTagFilter();

  b.toggleSpeakerFilter("Ann");
  // Both sessions of the 5th have Ann; adding Bob leaves just the one with the two of them.
  EXPECT_EQ(count(5), 2);
  b.toggleSpeakerFilter("Bob");
  EXPECT_EQ(count(5), 1) << "both names";
  EXPECT_EQ(count(3), 0);

  m.setSearchQuery("plan");
  b.clearSpeakerFilter();
  // Selected as "b" then "a" but written "ab" in the identity, so the order of tapping makes no
  // difference.
  b.toggleTagFilter("b");
  b.toggleTagFilter("a");
  EXPECT_EQ(cal.identity(), "calendar-plan-ab");
  b.toggleSpeakerFilter("Ann");
  EXPECT_EQ(cal.identity(), "calendar-plan-ab") << "whatever speakers are selected";
  // The list's identity also carries the speakers, where the calendar's leaves them out.
  EXPECT_EQ(b.listIdentity(), "sessions-plan-ab-Ann");
  m.setSearchQuery("");
  b.clearTagFilter();
  b.clearSpeakerFilter();
  // The separators stay when query, tags and speakers are empty, so each part keeps its place.
  EXPECT_EQ(b.listIdentity(), "sessions---");

  // Store changes reach the counts once the main queue runs.
  f.store->deleteSession(lab.id);
  // The 3rd had two sessions; with "Lab notes" deleted one is left once the queued refresh has
  // run.
  f.queue.runPending();
  EXPECT_EQ(count(3), 1);

  // Picking a day does three things: it returns to the list, selects local midnight of that day
  // and moves the displayed month to the same date.
  b.selectCalendarDay(row(5));
  EXPECT_EQ(m.sessionViewMode(), SessionViewMode::list);
  EXPECT_EQ(b.dayTitle(), "Saturday, December 5, 2026");
  EXPECT_EQ(m.selectedDate(), localTime(2026, 12, 5, 0));
  EXPECT_EQ(m.displayedMonth(), localTime(2026, 12, 5, 0));
  // Newest first: 11 o'clock before 10.
  EXPECT_EQ(names(m), (std::vector<std::string>{"Ann alone", "Both"}));
  // Slot 0 is the blank before the 1st, so the selection stays where it was.
  b.selectCalendarDay(0);
  EXPECT_EQ(b.dayTitle(), "Saturday, December 5, 2026") << "a blank is no day";
}

TEST(MonthCalendar, CountsAreMadeOncePerChangeNotPerDrawing) {
  test::BrowserFixture f;
  auto s = f.session("x", localTime(2026, 12, 3, 10));
  s.tags = {"t"};
  f.write(s);
  f.reload();
  auto& m = f.open();
  m.setSessionViewMode(SessionViewMode::calendar);
  CalendarModel& cal = *m.browser()->calendar();
  int resets = 0;
  // Refreshed counts are announced as changed data, so this signal stands for a recount.
  QObject::connect(&cal, &QAbstractItemModel::dataChanged, [&] { ++resets; });
  // Moving the highlight changes the list but neither the sessions nor the filter, so the counts
  // have no reason to be made again.
  for (int i = 0; i < 5; ++i) m.perform(KeyAction::highlightNext);  // redraws, nothing the counts read
  EXPECT_EQ(resets, 0);
  f.store->removeTagFromAllSessions("t");
  f.store->removeTagFromAllSessions("none");
  // runPending returns the number of tasks it ran. The two store calls share one queued refresh
  // and do not queue one each.
  EXPECT_EQ(f.queue.runPending(), 1u) << "one refresh for a burst of store changes";

  // In list mode typing costs no counting; the calendar catches up when shown.
  m.setSessionViewMode(SessionViewMode::list);
  m.setSearchQuery("x");
  // The identity still lacks the new query, which shows that the calendar was left alone while
  // hidden.
  EXPECT_NE(cal.identity(), "calendar-x-");
  m.setSessionViewMode(SessionViewMode::calendar);
  // Switching the mode brings the calendar up to date at once, without running the queue.
  EXPECT_EQ(cal.identity(), "calendar-x-");
}

}  // namespace
}  // namespace mirel::ui::popover
