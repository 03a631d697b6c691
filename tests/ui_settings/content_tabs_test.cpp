// The Vocabulary, Video, Sessions and Tags tabs' models over a real settings
// store and a real session store in a private home.
#include <gtest/gtest.h>

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/logging.h"
#include "settings_fixture.h"
#include "support/temp_env.h"
#include "ui/settings/sessions_tab_model.h"
#include "ui/settings/settings_labels.h"
#include "ui/settings/tag_list_model.h"
#include "ui/settings/video_tab_model.h"
#include "ui/settings/vocabulary_tab_model.h"

namespace mirel::ui::settings::test {
namespace {

namespace fs = std::filesystem;
namespace keys = common::keys;
using session::Session;

class ContentTabs : public SettingsFixture {
 protected:
  // Calling this again replaces the window, so references to the earlier window or its tab models
  // must not be used afterwards.
  SettingsViewModel& open() {
    window_ = makeWindow();
    return *window_;
  }
  // Shows the Sessions tab and waits for the statistics it starts.
  SessionsTabModel& sessionsTab() {
    // Opens a window only when the test has none yet. Sessions and settings meant to be there from
    // the start must be in place before this call.
    if (!window_) open();
    // Read before the tab is selected. Taken afterwards, the count could already include the
    // finished run, and the wait for a higher one would time out.
    const int before = window_->sessions()->statisticsRuns();
    window_->selectTab("sessions");
    EXPECT_TRUE(waitFor([&] { return window_->sessions()->statisticsRuns() > before; }));
    return *window_->sessions();
  }
  // `atLeast` is an absolute run count, so callers read the counter before their change and pass
  // that value plus one. The return type is void because ASSERT_TRUE demands it. A timeout leaves
  // only this helper, and the calling test continues.
  void waitForStatistics(int atLeast) {
    ASSERT_TRUE(waitFor([&] { return window_->sessions()->statisticsRuns() >= atLeast; }));
    // A rerun asked for while the job ran comes after it.
    waitFor([] { return false; }, std::chrono::seconds(0));
  }
  // A session with a videos folder holding `files` (inside the sessions folder).
  Session withVideos(const std::string& name, std::vector<std::string> files, bool videoFile = false) {
    // The callback relies on seed() having set the id already, since the videos folder is named
    // after it. Each file gets 1000 bytes, enough for a few of them to bring the total into the kB
    // range.
    return seed(name, 1, {}, [&](Session& s) {
      const fs::path folder = sessionsFolder() / s.id.toString() / "videos";
      fs::create_directories(folder);
      for (const auto& f : files) mirel::test::writeFile(folder / f, std::string(1000, 'v'));
      s.videoFolderPath = folder.string();
      // Only the path is recorded here. No screen.mp4 is written unless `files` lists it, so a
      // session can name a video that is not on disk.
      if (videoFile) s.videoFilePath = (folder / "screen.mp4").string();
    });
  }
  // Joins each tag with its count label, as in "work 3 sessions", in the model's own row order.
  // One string comparison then covers order, count and singular or plural wording.
  std::vector<std::string> tagRows() {
    std::vector<std::string> rows;
    auto* tags = window_->tags();
    for (int i = 0; i < tags->rowCount(); ++i) {
      const auto index = tags->index(i);
      rows.push_back(tags->data(index, TagListModel::TagRole).toString().toStdString() + " " +
                     tags->countLabel(tags->data(index, TagListModel::CountRole).toInt()).toStdString());
    }
    return rows;
  }

  // As a member of the derived fixture it is destroyed before the members of SettingsFixture, so
  // the window goes while the stores it works on still exist.
  std::unique_ptr<SettingsViewModel> window_;
};

// ---------------------------------------------------------------- vocabulary

TEST_F(ContentTabs, InfluenceLabelsFollowTheBands) {
  // The bands do not simply run on from zero: only 0 itself is "Strong", and 0.03, below the 0.05
  // band, falls to "Very Weak". Negative values and NaN, which fails every ordered comparison, end
  // there too.
  const struct {
    double t;
    const char* label;
  } table[] = {{0, "Strong"},      {0.03, "Very Weak"}, {0.05, "Medium-Strong"},
               {0.15, "Medium"},   {0.3, "Weak"},       {0.45, "Very Weak"},
               {0.5, "Very Weak"}, {-0.05, "Very Weak"}, {std::nan(""), "Very Weak"}};
  for (const auto& row : table) EXPECT_EQ(vocabularyInfluenceLabel(row.t), row.label) << row.t;

  // Every stop of the slider, stored as the slider stores it, gets its band.
  auto& vocabulary = *open().vocabulary();
  // Indexed by slider stop k, for the value k / 20: stops 1 and 2 (0.05, 0.10) share a band, then
  // 3 to 5, 6 to 8, and 9 to 10.
  const char* bands[] = {"Strong", "Medium-Strong", "Medium-Strong", "Medium", "Medium", "Medium",
                         "Weak",   "Weak",          "Weak",          "Very Weak", "Very Weak"};
  for (int k = 0; k <= 10; ++k) {
    // Multiplying by 0.05 leaves rounding noise: 3 * 0.05 gives 0.15000000000000002, while 3 /
    // 20.0 gives 0.15. The exact comparison below passes only if the binding snaps the value to
    // twentieths before storing it.
    window_->binding(keys::vocabularyTemperature)->setSteppedValue(k * 0.05, 20);
    EXPECT_EQ(store.doubleValue(keys::vocabularyTemperature), k / 20.0) << k;
    EXPECT_EQ(vocabulary.vocabularyInfluenceLabel().toStdString(), bands[k]) << k;
  }
}

TEST_F(ContentTabs, VocabularyLengthShowsTheStoredValueAndResetKeepsTheText) {
  auto& vocabulary = *open().vocabulary();
  // Nothing is stored yet, so the 0.0 and "Strong" that follow come from the default, which is
  // read without being written.
  EXPECT_FALSE(store.hasStoredValue(keys::vocabularyTemperature));
  EXPECT_EQ(window_->binding(keys::vocabularyTemperature)->doubleValue(), 0.0);
  EXPECT_EQ(vocabulary.vocabularyInfluenceLabel(), "Strong");
  EXPECT_EQ(vocabulary.maxVocabularyLengthLabel(), "500 chars");
  // This write goes to the store directly and not through the binding, so the label has to learn
  // of it by notification. That is why the check waits.
  store.setInteger(keys::maxVocabularyLength, 450);
  EXPECT_TRUE(waitFor([&] { return vocabulary.maxVocabularyLengthLabel() == "450 chars"; }));

  // The slider works on a double; the setting stays a whole number.
  window_->binding(keys::maxVocabularyLength)->setValue(700.0);
  // Compares the stored type as well as the number: a double 700.0 would be a different Value from
  // the int64 700.
  EXPECT_EQ(store.storedValue(keys::maxVocabularyLength), base::SettingsStore::Value(std::int64_t{700}));

  window_->binding(keys::vocabularyPrompt)->setValue(QStringLiteral("Kubernetes\nMirel"));
  window_->binding(keys::vocabularyTemperature)->setValue(0.35);
  std::vector<std::string> writes;
  // Added after the setup writes, so the list holds only what the reset does. The callback refers
  // to the local `writes`, so the observer must be removed before that vector goes out of scope.
  const auto id = store.addObserver([&](const std::string& key) { writes.push_back(key); });
  vocabulary.resetVocabularySettings();
  store.removeObserver(id);
  // Equality of the whole list pins the order, a single write per key, and the absence of the
  // prompt key.
  EXPECT_EQ(writes, (std::vector<std::string>{"vocabularyTemperature", "maxVocabularyLength"}));
  EXPECT_EQ(store.doubleValue(keys::vocabularyTemperature), 0.0);
  EXPECT_EQ(store.integer(keys::maxVocabularyLength), 500);
  EXPECT_EQ(store.string(keys::vocabularyPrompt), "Kubernetes\nMirel");
}

// ---------------------------------------------------------------- video

TEST_F(ContentTabs, VideoSectionsFollowTheSwitchesAndKeepTheirValues) {
  // 45 matches no row on purpose. Finding it unchanged at the end shows that neither opening the
  // tab nor hiding and showing sections moves a stored value to the nearest choice.
  store.setInteger(keys::screenRecordingFrameRate, 45);
  store.setString(keys::screenRecordingQuality, "high");
  store.setInteger(keys::screenshotInterval, 300);
  auto& video = *open().video();
  // Two sections are there with both switches off. Screen recording adds three (5) and the
  // screenshot series two more (7).
  EXPECT_EQ(video.sectionCount(), 2);
  EXPECT_EQ(video.frameRateIndex(), -1) << "45 is no row";
  EXPECT_EQ(video.qualityIndex(), 2);
  EXPECT_EQ(video.intervalIndex(), 3);
  // The binding is fetched by property name. A renamed or unregistered property yields a null
  // pointer here and a crash instead of a failed expectation.
  video.property("screenRecordingEnabled").value<SettingBinding*>()->setValue(true);
  EXPECT_EQ(video.sectionCount(), 5);
  video.property("screenshotSeriesEnabled").value<SettingBinding*>()->setValue(true);
  EXPECT_EQ(video.sectionCount(), 7);
  video.property("screenRecordingEnabled").value<SettingBinding*>()->setValue(false);
  video.property("screenshotSeriesEnabled").value<SettingBinding*>()->setValue(false);
  EXPECT_EQ(video.sectionCount(), 2);
  EXPECT_EQ(store.integer(keys::screenRecordingFrameRate), 45);
  EXPECT_EQ(store.string(keys::screenRecordingQuality), "high");
  EXPECT_EQ(store.integer(keys::screenshotInterval), 300);
}

TEST_F(ContentTabs, TheFolderButtonsOpenOnlyTheirTwoFolders) {
  // With the whole data home gone, the button itself has to create the sessions folder before
  // opening it.
  fs::remove_all(home.dataHome());
  auto& window = open();
  window.video()->openSessionsFolder();
  EXPECT_TRUE(fs::is_directory(home.dataHome() / "Mirel" / "sessions"));
  ASSERT_EQ(opener.urls.size(), 1u);
  EXPECT_EQ(opener.urls[0], QUrl::fromLocalFile(QString::fromStdString(sessionsFolder().string())));

  // A file in the folder's place: still opened, nothing reported.
  fs::remove_all(home.dataHome() / "Mirel");
  mirel::test::writeFile(home.dataHome() / "Mirel", "not a folder");
  window.video()->openSessionsFolder();
  EXPECT_EQ(opener.urls.size(), 2u);
  EXPECT_FALSE(window.errorAlertShown());

  // The storage folder is never created: while it is missing the tab says
  // so instead of opening nothing.
  fs::remove(home.dataHome() / "Mirel");
  auto& sessions = *window.sessions();
  const QString folder = QString::fromStdString((home.dataHome() / "Mirel").string());
  sessions.openStorageFolder();
  EXPECT_EQ(opener.urls.size(), 2u);
  EXPECT_FALSE(fs::exists(home.dataHome() / "Mirel"));
  EXPECT_EQ(sessions.storageNotice(),
            "The storage folder " + folder + " does not exist yet. It is made when the first session is saved.");

  fs::create_directories(home.dataHome() / "Mirel");
  sessions.openStorageFolder();
  ASSERT_EQ(opener.urls.size(), 3u);
  EXPECT_EQ(opener.urls[2], QUrl::fromLocalFile(folder));
  EXPECT_TRUE(sessions.storageNotice().isEmpty());

  // Nothing to open it with: the reason and the way to set one up.
  opener.refuse = true;
  // The opener records refused requests too, so the count rises to 4 although nothing was opened.
  sessions.openStorageFolder();
  EXPECT_EQ(opener.urls.size(), 4u);
  EXPECT_TRUE(sessions.storageNotice().startsWith("No application could open the storage folder " + folder +
                                                  ". Set up a file manager"))
      << sessions.storageNotice().toStdString();

  // Without a data folder at all nothing is opened, and the tab says why.
  mirel::test::ScopedEnv noData("XDG_DATA_HOME", std::nullopt), noHome("HOME", std::nullopt);
  sessions.openStorageFolder();
  EXPECT_EQ(opener.urls.size(), 4u);
  EXPECT_TRUE(sessions.storageNotice().startsWith("There is no storage folder")) << sessions.storageNotice().toStdString();
}

// ---------------------------------------------------------------- statistics

TEST_F(ContentTabs, AnEmptyStoreShowsZeros) {
  // The default locale holds for the whole process. Setting it keeps the expected size text
  // independent of the language and number format of the machine running the test.
  QLocale::setDefault(QLocale::c());
  auto& tab = sessionsTab();
  EXPECT_EQ(tab.totalSessions(), 0);
  EXPECT_EQ(tab.sessionsWithVideoCount(), 0);
  EXPECT_EQ(tab.storageUsedText(), QLocale::c().formattedDataSize(0, 2, QLocale::DataSizeSIFormat));
  EXPECT_EQ(tab.storageUsedText(), "0 bytes");
}

TEST_F(ContentTabs, SessionsWithVideoCountAnExactMp4AndStorageMatchesTheStore) {
  QLocale::setDefault(QLocale::c());
  withVideos("capital MP4 only", {"clip.MP4", "clip.mov"});
  const Session counted = withVideos("one mp4", {"a.mp4", "b.mov"});
  withVideos("no mp4 but a video file", {"notes.txt"}, true);
  seed("no folder, video file", 1, {}, [](Session& s) { s.videoFilePath = "/nowhere/screen.mp4"; });
  seed("plain", 1);
  reopenStore();
  auto& tab = sessionsTab();
  EXPECT_EQ(tab.totalSessions(), 5);
  // Two of the five count. "one mp4" is among them, since deleting it below brings the figure down
  // to 1.
  EXPECT_EQ(tab.sessionsWithVideoCount(), 2);
  EXPECT_EQ(tab.storageBytes(), sessionStore->storageSize());
  EXPECT_EQ(tab.storageUsedText(),
            QLocale::c().formattedDataSize(sessionStore->storageSize(), 2, QLocale::DataSizeSIFormat));
  EXPECT_TRUE(tab.storageUsedText().endsWith(" kB")) << tab.storageUsedText().toStdString();

  // A deletion reruns the job; the rows then show the new figures.
  const int runs = tab.statisticsRuns();
  sessionStore->deleteSession(counted.id);
  // The total is checked without waiting because it follows the session list at once. The video
  // count and the bytes come from the job, so they are checked only after the rerun.
  EXPECT_EQ(tab.totalSessions(), 4);
  waitForStatistics(runs + 1);
  EXPECT_EQ(tab.sessionsWithVideoCount(), 1);
  EXPECT_EQ(tab.storageBytes(), sessionStore->storageSize());
}

TEST_F(ContentTabs, ReadingTheRowsNeverWalksTheDisk) {
  withVideos("video", {"a.mp4"});
  reopenStore();
  auto& tab = sessionsTab();
  // Both counters are taken after the first run has finished, so a difference after the loop could
  // come only from the getters.
  const int lookups = folderLookups;
  const int runs = tab.statisticsRuns();
  for (int i = 0; i < 100; ++i) {
    (void)tab.totalSessions();
    (void)tab.sessionsWithVideoCount();
    (void)tab.storageUsedText();
  }
  EXPECT_EQ(folderLookups, lookups);
  EXPECT_EQ(tab.statisticsRuns(), runs);
  // A hidden tab leaves the store's changes for its next showing.
  window_->selectTab("general");
  // Makes two kinds of change while the tab is hidden, a new session and a tag edit. Neither may
  // start a run.
  seed("another", 2);
  sessionStore->updateTags(sessionStore->sessions()[0].id, {"x"});
  waitFor([] { return false; }, std::chrono::seconds(0));
  EXPECT_EQ(tab.statisticsRuns(), runs);
}

// ---------------------------------------------------------------- retention

TEST_F(ContentTabs, CleanUpAsksFirstCountsWhatGoesAndKeepsBusySessions) {
  // 29 and 31 days lie on either side of the 30-day limit, so a cutoff that is off by more than a
  // day either way changes the result.
  const Session young = seed("29 days", 29);
  const Session old = seed("31 days", 31);
  reopenStore();
  store.setInteger(keys::sessionRetentionDays, 30);
  auto& tab = *open().sessions();
  EXPECT_TRUE(tab.showsCleanUpNow());

  tab.cleanUpNowAction();
  ASSERT_TRUE(tab.showCleanUpConfirmation());
  EXPECT_EQ(tab.cleanUpMessage(),
            "This will permanently delete 1 sessions older than 30 days. This action cannot be undone.");
  tab.setShowCleanUpConfirmation(false);  // Cancel
  EXPECT_EQ(sessionStore->sessions().size(), 2u);
  EXPECT_TRUE(fs::exists(sessionFile(old)));

  // The action only raises the question; the deletion happens in confirmCleanUp(), which also
  // takes the question down.
  tab.cleanUpNowAction();
  tab.confirmCleanUp();
  EXPECT_FALSE(tab.showCleanUpConfirmation());
  EXPECT_TRUE(listed(young.id));
  EXPECT_FALSE(listed(old.id));
  EXPECT_FALSE(fs::exists(sessionFile(old)));

  EXPECT_TRUE(tab.storageNotice().isEmpty());

  // Nothing older: no alert, nothing deleted, and the tab says why.
  tab.cleanUpNowAction();
  EXPECT_FALSE(tab.showCleanUpConfirmation());
  EXPECT_TRUE(listed(young.id));
  EXPECT_EQ(tab.storageNotice(), "No session is older than 30 days, so there is nothing to clean up. Choose a shorter "
                                 "age above to clean up newer sessions.");
  // A shorter age with something to clean takes the notice away.
  store.setInteger(keys::sessionRetentionDays, 7);
  tab.cleanUpNowAction();
  EXPECT_TRUE(tab.showCleanUpConfirmation());
  EXPECT_TRUE(tab.storageNotice().isEmpty());
}

TEST_F(ContentTabs, CleanUpSkipsTheLiveAndTheProcessingSession) {
  // Only the 31-day session should go. The live and processing ones, at 40 and 50 days, are past
  // the limit as well, so nothing but their busy state can save them.
  seed("29 days", 29);
  const Session old = seed("31 days", 31);
  const Session live = seed("live", 40);
  const Session processing = seed("processing", 50);
  reopenStore();
  // The load puts a stuck `processing` back to none; this one is running now.
  sessionStore->updateProcessingState(processing.id, Session::ProcessingState::processing, "Finalizing...");
  transcript->startSession(live.id);
  store.setInteger(keys::sessionRetentionDays, 30);
  // Capturing starts before the clean-up so that the deletion line and both "Keeping session"
  // lines are caught. Each must appear exactly once.
  base::LogCapture logs;
  auto& tab = *open().sessions();

  tab.cleanUpNowAction();
  EXPECT_EQ(tab.cleanUpMessage(),
            "This will permanently delete 1 sessions older than 30 days. This action cannot be undone. 2 sessions "
            "being recorded or processed will be kept.");
  tab.confirmCleanUp();
  EXPECT_FALSE(listed(old.id));
  EXPECT_TRUE(listed(live.id));
  EXPECT_TRUE(listed(processing.id));
  EXPECT_TRUE(fs::exists(sessionFile(live)));
  EXPECT_EQ(logs.count("Deleted 1 sessions older than 30 days"), 1u);
  EXPECT_EQ(logs.countContaining("Keeping session " + live.id.toString()), 1u);
  EXPECT_EQ(logs.countContaining("Keeping session " + processing.id.toString()), 1u);
  transcript->reset();
}

TEST_F(ContentTabs, NeverAndOtherAgesBelowOneDayOfferNoCleanUp) {
  seed("old", 400);
  reopenStore();
  auto& tab = *open().sessions();
  for (std::int64_t days : {0, -5}) {
    store.setInteger(keys::sessionRetentionDays, days);
    EXPECT_FALSE(tab.showsCleanUpNow()) << days;
    // Called although the button is hidden: the action has to refuse by itself, since a
    // 400-day-old session would otherwise count as older than 0 or -5 days.
    tab.cleanUpNowAction();
    EXPECT_FALSE(tab.showCleanUpConfirmation());
  }
  // A value no row offers selects none and is kept.
  store.setInteger(keys::sessionRetentionDays, 14);
  EXPECT_EQ(tab.retentionIndex(), -1);
  EXPECT_TRUE(tab.showsCleanUpNow());
  EXPECT_EQ(store.integer(keys::sessionRetentionDays), 14);
  // Choosing an age deletes nothing by itself. The 400-day session is well past 14 days and stays
  // until a clean-up is confirmed.
  EXPECT_EQ(sessionStore->sessions().size(), 1u);
}

// ---------------------------------------------------------------- delete all

TEST_F(ContentTabs, DeleteAllKeepsBusySessionsAndWhatLiesOutsideTheFolder) {
  // Lies outside the sessions folder, and one session names it as its videos folder. Deleting that
  // session must not follow the path and remove the canary.
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  mirel::test::writeFile(outside / "canary.mp4", "still here");
  // The order matters: the checks below use others[1] for the session with its own videos folder
  // and others[2] for the one with audio.
  std::vector<Session> others;
  others.push_back(seed("outside videos", 3, {}, [&](Session& s) { s.videoFolderPath = outside.string(); }));
  others.push_back(withVideos("own videos", {"a.mp4"}));
  others.push_back(seed("with audio", 5, {}, [&](Session& s) {
    s.audioFilePath = (sessionsFolder() / (s.id.toString() + ".m4a")).string();
    mirel::test::writeFile(*s.audioFilePath, "audio");
  }));
  const Session live = seed("live", 1);
  const Session retranscribed = seed("re-transcribed", 2);
  const Session finishing = seed("finishing", 3);
  reopenStore();
  // Sets up three separate ways of being busy: recorded live, being transcribed again, and held by
  // the post-processor. Each must be enough to keep a session.
  transcript->startSession(live.id);
  retranscribing = retranscribed.id;
  postProcessor->busy = {finishing.id};
  auto& window = open();
  auto& tab = *window.sessions();

  tab.requestDeleteAll();
  EXPECT_TRUE(window.property("showDeleteConfirmation").toBool());
  EXPECT_EQ(tab.deleteAllSessionsMessage(),
            "This will permanently delete all 3 sessions. This action cannot be undone. 3 sessions being recorded "
            "or processed will be kept.");
  window.setProperty("showDeleteConfirmation", false);  // Cancel
  EXPECT_EQ(sessionStore->sessions().size(), 6u);

  tab.requestDeleteAll();
  tab.deleteAllSessions();
  EXPECT_FALSE(window.property("showDeleteConfirmation").toBool());
  for (const auto& s : others) {
    EXPECT_FALSE(listed(s.id)) << s.name;
    EXPECT_FALSE(fs::exists(sessionFile(s))) << s.name;
  }
  EXPECT_FALSE(fs::exists(sessionsFolder() / others[1].id.toString()));
  EXPECT_FALSE(fs::exists(*others[2].audioFilePath));
  EXPECT_EQ(mirel::test::readFile(outside / "canary.mp4"), "still here");
  // The kept sessions must survive both in the list and as files on disk.
  for (const auto& s : {live, retranscribed, finishing}) {
    EXPECT_TRUE(listed(s.id)) << s.name;
    EXPECT_TRUE(fs::exists(sessionFile(s))) << s.name;
  }

  // Once stopped, the recording is an ordinary session (the live state
  // still names it until the next recording).
  transcript->stopSession();
  // Confirms the premise of this step: the id is still set after stopping, so whatever decides
  // that a session is busy cannot go by the id alone.
  ASSERT_TRUE(transcript->sessionId.get());
  tab.requestDeleteAll();
  // Three sessions are left. The stopped recording may now go, which makes 1, while the other two
  // are still busy and stay.
  EXPECT_EQ(tab.deleteAllSessionsMessage(),
            "This will permanently delete all 1 sessions. This action cannot be undone. 2 sessions being recorded "
            "or processed will be kept.");
  tab.deleteAllSessions();
  EXPECT_FALSE(listed(live.id));
  transcript->reset();
}

TEST_F(ContentTabs, DeleteAllOnAnEmptyStoreSaysZeroAndDeletesNothing) {
  // A file that belongs to no session. It survives only if deleting goes session by session
  // instead of clearing the folder.
  mirel::test::writeFile(sessionsFolder() / "notes.txt", "mine");
  auto& tab = *open().sessions();
  tab.requestDeleteAll();
  // With no busy sessions, the sentence about kept ones is left out altogether.
  EXPECT_EQ(tab.deleteAllSessionsMessage(), "This will permanently delete all 0 sessions. This action cannot be undone.");
  tab.deleteAllSessions();
  EXPECT_TRUE(fs::exists(sessionsFolder() / "notes.txt"));
}

// ---------------------------------------------------------------- tags

TEST_F(ContentTabs, TagRowsCountSessionsAndTellCaseApart) {
  // The counts 3, 2 and 1 all differ, so the expected order, largest first, is clear-cut. "work"
  // and "Work" remain separate rows, and the title counts distinct tags, not sessions.
  for (int i = 0; i < 3; ++i) seed("w" + std::to_string(i), i, {"work"});
  seed("m", 4, {"misc"});
  seed("W", 5, {"Work"});
  seed("W2", 6, {"Work"});
  reopenStore();
  auto& tags = *open().tags();
  EXPECT_EQ(tags.title(), "Tags (3)");
  const auto rows = tagRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "work 3 sessions");
  EXPECT_EQ(rows[2], "misc 1 session");
  EXPECT_EQ(rows[1], "Work 2 sessions");

  // Tags written elsewhere (a recording's metadata) appear once the main
  // queue has run.
  sessionStore->updateTags(sessionStore->sessions()[0].id, {"work", "new"});
  EXPECT_TRUE(waitFor([&] { return tags.title() == "Tags (4)"; }));
  const auto now = tagRows();
  // Searched for instead of checked at a fixed row, because "new" and "misc" both have one session
  // and the tie leaves their order open.
  EXPECT_NE(std::find(now.begin(), now.end(), "new 1 session"), now.end());
}

TEST_F(ContentTabs, DeletingATagRemovesItEverywhereAndRewritesOnlyItsCarriers) {
  std::vector<Session> carriers;
  for (int i = 0; i < 3; ++i) carriers.push_back(seed("w" + std::to_string(i), i + 1, {"work", "keep"}));
  const Session misc = seed("m", 4, {"misc"});
  reopenStore();
  auto& window = open();
  auto& tags = *window.tags();
  EXPECT_EQ(tags.title(), "Tags (3)");
  // The modification time stands in for "not rewritten": if removing "work" saved every session,
  // this file's time would move.
  const auto miscTime = fs::last_write_time(sessionFile(misc));

  // Cancel lets the tag go and changes nothing.
  tags.requestDeleteTag("work");
  EXPECT_TRUE(window.property("showDeleteTagConfirmation").toBool());
  EXPECT_EQ(tags.tagToDelete(), "work");
  tags.cancelDeleteTag();
  EXPECT_FALSE(tags.hasTagToDelete());
  EXPECT_FALSE(window.property("showDeleteTagConfirmation").toBool());
  EXPECT_EQ(tags.title(), "Tags (3)");

  tags.requestDeleteTag("work");
  // Works on the tag held since requestDeleteTag() and then lets it go, so each deletion needs a
  // request of its own.
  tags.deleteTagAction();
  EXPECT_FALSE(tags.hasTagToDelete());
  EXPECT_EQ(tags.title(), "Tags (2)");
  for (const auto& s : sessionStore->sessions()) {
    EXPECT_FALSE(s.tags.contains("work")) << s.name;
  }
  for (const auto& c : carriers) {
    EXPECT_EQ(sessionStore->loadSession(c.id)->tags, std::set<std::string>{"keep"});
  }
  EXPECT_EQ(fs::last_write_time(sessionFile(misc)), miscTime);
  // The AI tasks hear of each edited session, so a tags result still out is dropped.
  std::vector<base::Uuid> expected;
  for (const auto& c : carriers) expected.push_back(c.id);
  // Both lists are sorted because the order in which sessions are reported does not matter.
  // Equality still rules out a missing carrier, a repeated one, or the "misc" session.
  std::sort(expected.begin(), expected.end());
  std::sort(tagsEdited.begin(), tagsEdited.end());
  EXPECT_EQ(tagsEdited, expected);

  // Without a held tag the button deletes nothing.
  tags.deleteTagAction();
  EXPECT_EQ(tags.title(), "Tags (2)");

  for (const char* last : {"keep", "misc"}) {
    tags.requestDeleteTag(last);
    tags.deleteTagAction();
  }
  EXPECT_EQ(tags.title(), "Tags (0)");
  EXPECT_EQ(tags.rowCount(), 0);
}

TEST_F(ContentTabs, TheDeleteTagMessageQuotesTheTagAsItIs) {
  auto& tags = *open().tags();
  EXPECT_EQ(tags.deleteTagMessage(), "");
  // No session carries this tag, yet the message is built from the held text alone. The inner
  // quotes must come through without escaping.
  tags.requestDeleteTag(QStringLiteral("a \"b\""));
  EXPECT_EQ(tags.deleteTagMessage(),
            QStringLiteral("This will remove the tag \"a \"b\"\" from all sessions. This cannot be undone."));
}

}  // namespace
}  // namespace mirel::ui::settings::test
