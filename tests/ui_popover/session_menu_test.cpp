// The session actions menus: the item table of the pure builder, and the
// stored and live menus over the real store (media paths, Transcribe...,
// copy, delete after the confirmation).
#include <gtest/gtest.h>

#include <unistd.h>

#include "ai_fixture.h"
#include "base/logging.h"
#include "ui/popover/session/session_actions_menu.h"
#include "ui/popover/session/session_media.h"
#include "ui/popover/session/session_menu.h"

namespace mirel::ui::popover {
namespace {

namespace fs = std::filesystem;
using Kind = SessionMenuItem::Kind;

// Returns the first top-level item with this label, hidden or not, and does not look into
// submenus. The pointer leads into the caller's vector, so the vector must be kept in a variable
// for as long as the result is used.
const SessionMenuItem* find(const std::vector<SessionMenuItem>& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.label == label) return &item;
  }
  return nullptr;
}
// False both for an item that is missing and for one that is present but hidden. Unlike find(), it
// can be given a temporary menu, since no pointer leaves it.
bool shows(const std::vector<SessionMenuItem>& items, const std::string& label) {
  const auto* item = find(items, label);
  return item && item->shown;
}
// Keeps the menu's order and writes dividers as "---", so one comparison checks the labels, their
// order and where the dividers stand.
std::vector<std::string> shownLabels(const std::vector<SessionMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (item.shown) out.push_back(item.kind == Kind::divider ? "---" : item.label);
  return out;
}

// A session with one segment of the given number of words, without audio, results or hand edits.
// Tests add just the fact they are about.
session::Session sessionWith(int words) {
  session::Session s;
  s.id = base::Uuid::random();
  s.name = "S";
  session::TranscriptSegment seg;
  seg.text = test::words(words);
  s.segments.push_back(seg);
  return s;
}

// The base case: AI on, two models to choose from, and no running task or job set. The session is
// taken by value, so a test can go on editing its own copy and call this again.
SessionMenuFacts factsFor(session::Session s, bool live = false) {
  SessionMenuFacts f;
  f.live = live;
  f.session = std::move(s);
  f.llmEnabled = true;
  f.models = {{"base", "Whisper Base"}, {"small", "Whisper Small"}};
  return f;
}

TEST(SessionMenu, AiSectionTable) {
  // The AI section needs both the setting and at least 50 words. 49 words hide it with AI on, and
  // 500 words do not bring it back with AI off.
  struct Case {
    const char* name;
    int words;
    bool llm;
    bool aiShown;
  };
  for (const Case& c : std::vector<Case>{{"49 words", 49, true, false},
                                         {"50 words", 50, true, true},
                                         {"AI off", 500, false, false}}) {
    // The limit is the same for both menus, so each row runs once as the stored menu and once as
    // the live one.
    for (bool live : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (live ? " live" : " stored"));
      auto f = factsFor(sessionWith(c.words), live);
      f.llmEnabled = c.llm;
      const auto items = buildSessionMenu(f);
      for (const char* label : {"Generate All", "Generate Title", "Generate Summary", "Generate Tags",
                                "Analyze Sentiment"})
        EXPECT_EQ(shows(items, label), c.aiShown) << label;
      // The AI divider is the only one besides the one above Delete.
      const auto labels = shownLabels(items);
      EXPECT_EQ(std::count(labels.begin(), labels.end(), "---"), c.aiShown ? 2 : 1);
    }
  }
}

TEST(SessionMenu, LabelsFollowTheSessionAndTheFlags) {
  auto s = sessionWith(60);
  auto items = buildSessionMenu(factsFor(s));
  EXPECT_EQ(shownLabels(items),
            (std::vector<std::string>{"Copy Transcript", "Rename...", "---", "Generate All", "Generate Title",
                                      "Generate Summary", "Generate Tags", "Analyze Sentiment", "---", "Delete"}));
  EXPECT_TRUE(find(items, "Delete")->destructive);
  EXPECT_EQ(find(items, "Generate All")->submenu.size(), 2u);
  // An action is one string with the command before the colon and its argument after it. trigger()
  // takes the same form in the model tests below, so a change here has to be made there too.
  EXPECT_EQ(find(items, "Generate Summary")->submenu[1].action, "summary:detailed");

  s.summary = "";
  EXPECT_TRUE(shows(buildSessionMenu(factsFor(s)), "Generate Summary")) << "empty counts as none";
  // A result that is present turns its label from "Generate" to "Regenerate". The title is the
  // exception: it keeps "Generate Title" even with a name set, because a session has a name either
  // way.
  s.summary = "S";
  s.tags = {"t"};
  s.speakerSentiments = {{"Speaker 1", "positive"}};
  s.name = "A generated title";
  items = buildSessionMenu(factsFor(s));
  for (const char* label : {"Regenerate Summary", "Regenerate Tags", "Regenerate Sentiment", "Generate Title"})
    EXPECT_TRUE(shows(items, label)) << label;

  // Running tasks: their hourglass labels, disabled.
  auto f = factsFor(s);
  // The flags are set on a session that already has results, so this also shows that a running
  // task's label wins over the "Regenerate" one.
  f.generatingTitle = f.generatingSummary = f.generatingTags = f.generatingSentiment = true;
  items = buildSessionMenu(f);
  for (const char* label : {"Generating Title...", "Generating Summary...", "Generating Tags...",
                            "Analyzing Sentiment..."}) {
    ASSERT_TRUE(find(items, label)) << label;
    EXPECT_FALSE(find(items, label)->enabled) << label;
    EXPECT_EQ(find(items, label)->symbol, "hourglass");
  }

  // A running Generate All disables the four.
  f = factsFor(s);
  // factsFor() has just built the facts anew, so the four single flags are off again. Generate All
  // leaves the labels of the single tasks alone and only disables them, whereas a task's own flag
  // changes its label as well.
  f.generatingAll = true;
  items = buildSessionMenu(f);
  ASSERT_TRUE(find(items, "Generating All..."));
  EXPECT_FALSE(find(items, "Generating All...")->enabled);
  for (const char* label : {"Generate Title", "Regenerate Summary", "Regenerate Tags", "Regenerate Sentiment"})
    EXPECT_FALSE(find(items, label)->enabled) << label;
}

// The item is shown only with an audio file, a session that is not processing and at least one
// model to offer. A running job then makes the two menus differ: the stored menu hides the item,
// the live menu keeps it visible but disabled.
TEST(SessionMenu, TranscribeTable) {
  struct Case {
    const char* name;
    bool audio;
    bool processing;
    bool noModels;
    bool anyJob;
    bool live;
    // "enabled" is compared only where the item is shown, so its value in the hidden rows has no
    // effect.
    bool shown, enabled;
  };
  const std::vector<Case> cases = {
      {"stored with audio", true, false, false, false, false, true, true},
      {"no audio", false, false, false, false, false, false, true},
      {"processing", true, true, false, false, false, false, true},
      {"only the audio-only model", true, false, true, false, false, false, true},
      {"stored while a job runs", true, false, false, true, false, false, true},
      {"live while a job runs", true, false, false, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sessionWith(10);
    if (c.audio) s.audioFilePath = "/x.m4a";
    if (c.processing) s.processingState = session::Session::ProcessingState::processing;
    // "small" is the second model in factsFor(), so a check mark that simply sat on the first
    // entry would fail.
    s.transcriptionModel = "small";
    auto f = factsFor(s, c.live);
    if (c.noModels) f.models.clear();
    f.anyRetranscription = c.anyJob;
    const auto items = buildSessionMenu(f);
    const auto* t = find(items, "Transcribe...");
    // The builder lists the item even when it is hidden, so the pointer has to be there in all of
    // the rows.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->shown, c.shown);
    if (t->shown) {
      EXPECT_EQ(t->enabled, c.enabled);
      ASSERT_EQ(t->submenu.size(), 2u);
      EXPECT_FALSE(t->submenu[0].checked);
      EXPECT_TRUE(t->submenu[1].checked) << "the check sits on transcriptionModel";
      EXPECT_EQ(t->submenu[1].symbol, "checkmark");
      EXPECT_EQ(t->submenu[1].action, "transcribe:small");
    }
  }
}

// The facts carry no session here, as when the store does not know the live id. What is left are
// the two items that need nothing from a stored session.
TEST(SessionMenu, UnknownLiveSessionHoldsCopyAndDelete) {
  SessionMenuFacts f;
  f.live = true;
  EXPECT_EQ(shownLabels(buildSessionMenu(f)), (std::vector<std::string>{"Copy Transcript", "---", "Delete"}));
}

// ---- the menus over the store

TEST(SessionActionsMenuModel, TranscribeCallsOnceAndStartsTheTimer) {
  test::AiFixture f;
  // Two models are in the catalogue and one of them is marked audio-only, so the submenu has to
  // filter the list and not just copy it.
  f.catalogue.rows = {{"none", "None"}, {"base", "Whisper Base"}};
  f.catalogue.audioOnly = {"none"};
  auto s = f.stored("S", session::Session::ProcessingState::completed, "hi", std::string("/a.m4a"));
  f.store->updateTranscriptionModel(s.id, "base");
  auto& m = f.build();
  // The session is loaded again because "s" was made before the model was written to the store.
  m.setSelectedSession(f.store->loadSession(s.id));
  auto& menu = *m.sessionMenu();
  const auto items = menu.build();
  const auto* t = find(items, "Transcribe...");
  ASSERT_TRUE(t && t->shown);
  ASSERT_EQ(t->submenu.size(), 1u) << "the audio-only entry is not offered";
  menu.trigger("transcribe:base");
  EXPECT_EQ(f.retranscription.started, (std::vector<std::pair<base::Uuid, std::string>>{{s.id, "base"}}));
  EXPECT_TRUE(m.isRefreshTimerRunning());
  // While the job runs the stored menu has no Transcribe...
  EXPECT_FALSE(shows(menu.build(), "Transcribe..."));

  f.catalogue.rows = {{"none", "None"}};
  // Clears the job that the trigger above left running. Otherwise that job alone would hide the
  // item and the check on the catalogue would prove nothing.
  f.retranscription.set(std::nullopt, std::nullopt);
  EXPECT_FALSE(shows(menu.build(), "Transcribe...")) << "only the audio-only model downloaded";
}

// The message is put together from parts: what is replaced, then the results that are cleared,
// then the title that is kept. No hand edit means no message and so no question, even when there
// are results to lose, as the first row shows.
TEST(SessionMenu, RetranscriptionWarningSaysWhatGoes) {
  using Edit = session::Session::UserEdit;
  struct Case {
    const char* name;
    std::set<Edit> edits;
    bool results;
    bool llm;
    // Empty when the transcription may start without asking.
    std::optional<std::string> said;
  };
  const std::string start = "Transcribing this session again with Whisper Base replaces ";
  const Case cases[] = {
      {"nothing by hand", {}, true, true, std::nullopt},
      {"transcript", {Edit::transcript}, false, true, start + "your corrections to the transcript."},
      {"title only", {Edit::name}, false, false, start + "the transcript. Your title \u201cStandup\u201d is kept."},
      {"everything, AI on",
       {Edit::name, Edit::transcript, Edit::speakers, Edit::tags},
       true,
       true,
       start + "your corrections to the transcript, the speaker names you gave and your changes to the tags. The "
               "summary, tags and sentiment are cleared and made again. Your title \u201cStandup\u201d is kept."},
      {"speakers, AI off", {Edit::speakers}, true, false,
       start + "the speaker names you gave. The summary, tags and sentiment are cleared."},
  };
  for (const auto& c : cases) {
    session::Session s = sessionWith(3);
    s.name = "Standup";
    // Only the recorded edits count. The name is "Standup" in all rows, yet the sentence about the
    // title appears only where Edit::name is in the set.
    s.userEdits = c.edits;
    // A summary alone is enough to bring in the sentence about the summary, tags and sentiment.
    // "and made again" is added to it only when AI is on.
    if (c.results) s.summary = "- a point";
    EXPECT_EQ(retranscriptionWarning(s, "Whisper Base", c.llm), c.said) << c.name;
  }
}

TEST(SessionActionsMenuModel, TranscribingAnEditedSessionAsksFirst) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live menu" : "stored menu");
    test::AiFixture f;
    f.catalogue.rows = {{"base", "Whisper Base"}};
    auto s = f.stored("S", session::Session::ProcessingState::completed, "hi there", std::string("/a.m4a"));
    auto& m = f.build();
    // The two menus find their session in different ways: the live one through the transcript's
    // session id, the stored one through the selection.
    if (live) {
      f.transcript->sessionId.set(s.id);
    } else {
      m.setSelectedSession(f.store->loadSession(s.id));
    }
    auto& menu = live ? *m.liveMenu() : *m.sessionMenu();
    // Renamed after the menu was built: the question still comes.
    menu.build();
    // The rename is the hand edit that calls for the question, and it reaches the store only after
    // build(). The trigger must therefore read the session afresh; with the facts from build() it
    // would start at once, or name the old title.
    f.store->renameSession(s.id, "Budget review");
    // Read after the rename, since the rename itself changes the file. It is the state that Cancel
    // has to leave alone.
    const std::string file = test::fileBytes(f.fileOf(s.id));
    int asked = 0;
    // Counts changes in both directions: one when the question opens and one when it is cancelled,
    // hence the 2 below.
    QObject::connect(&menu, &SessionActionsMenu::retranscriptionConfirmationChanged, [&] { ++asked; });

    menu.trigger("transcribe:base");
    EXPECT_TRUE(menu.confirmingRetranscription());
    EXPECT_EQ(menu.retranscriptionMessage().toStdString(),
              "Transcribing this session again with Whisper Base replaces the transcript. Your title "
              "\u201cBudget review\u201d is kept.");
    EXPECT_TRUE(f.retranscription.started.empty()) << "nothing starts before the answer";
    menu.cancelRetranscription();
    EXPECT_FALSE(menu.confirmingRetranscription());
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(f.retranscription.started.empty());
    EXPECT_EQ(test::fileBytes(f.fileOf(s.id)), file) << "Cancel leaves the session file as it was";
    menu.confirmRetranscription();
    EXPECT_TRUE(f.retranscription.started.empty()) << "an answer without a question starts nothing";

    menu.build();
    menu.trigger("transcribe:base");
    menu.confirmRetranscription();
    EXPECT_FALSE(menu.confirmingRetranscription());
    // The exact list also shows that neither the cancelled round nor the stray confirmation left a
    // start behind.
    EXPECT_EQ(f.retranscription.started, (std::vector<std::pair<base::Uuid, std::string>>{{s.id, "base"}}));
    EXPECT_TRUE(m.isRefreshTimerRunning());
  }
}

TEST(SessionActionsMenuModel, CopyTakesTheStoredOrTheLiveText) {
  test::AiFixture f;
  const auto s = f.withWords("S", 3);
  auto& m = f.build();
  m.setSelectedSession(s);
  m.sessionMenu()->build();
  // The stored menu copies the text of the selected session. The live menu further down copies
  // from the transcript state, which is why it works for a session that was never saved.
  m.sessionMenu()->trigger("copy");
  ASSERT_EQ(f.clipboard.size(), 1u);
  EXPECT_EQ(f.clipboard.back(), s.fullTranscript());

  f.transcript->sessionId.set(base::Uuid::random());  // an id the store does not know
  session::TranscriptSegment seg;
  seg.text = "live words";
  f.transcript->segments.set({seg});
  const auto live = m.liveMenu()->build();
  EXPECT_EQ(shownLabels(live), (std::vector<std::string>{"Copy Transcript", "---", "Delete"}));
  m.liveMenu()->trigger("copy");
  EXPECT_EQ(f.clipboard.back(), f.transcript->fullText());
}

// ---- media paths

struct MediaFixture : test::AiFixture {
  // The base class and the member "s" are initialised before this body runs, so the store has
  // already given the session the id that folder() needs.
  MediaFixture() { fs::create_directories(folder()); }
  session::Session s = withWords("S", 3);
  // The session's own folder. The media items accept only paths that resolve to a place inside it.
  fs::path folder() const { return dir.path() / "sessions" / s.id.toString(); }
  // Loads, edits, saves and loads again, so the caller gets what the store really kept. Each call
  // starts from the stored state, so edits add up: a path set by one call is still there in the
  // next unless it is reset.
  session::Session with(std::function<void(session::Session&)> edit) {
    auto copy = *store->loadSession(s.id);
    edit(copy);
    store->saveSession(copy);
    return *store->loadSession(s.id);
  }
};

// The folder path takes precedence over the file path. With a folder that can be listed, its
// contents decide: an empty one offers nothing, although a movie file is named as well. The file
// gets its own item only when no folder path is set.
TEST(SessionActionsMenuModel, VideoItemsFollowTheFolderAndTheFile) {
  MediaFixture f;
  auto& m = f.build();
  const fs::path videos = f.folder() / "videos";
  const fs::path movie = f.folder() / "screen.mp4";

  // A listable folder without a movie, and a file path: no item.
  fs::create_directories(videos);
  { std::ofstream(movie) << "x"; }
  m.setSelectedSession(f.with([&](auto& s) {
    s.videoFolderPath = videos.string();
    s.videoFilePath = movie.string();
  }));
  auto items = m.sessionMenu()->build();
  EXPECT_FALSE(shows(items, "Open Videos Folder"));
  EXPECT_FALSE(shows(items, "Open Video"));

  // A folder that cannot be listed, with the file: the folder item.
  m.setSelectedSession(f.with([&](auto& s) { s.videoFolderPath = (f.folder() / "gone").string(); }));
  items = m.sessionMenu()->build();
  // The movie path from the step before is still stored, because with() builds on the saved
  // session. The missing folder cannot be looked into, so the item stays on offer.
  EXPECT_TRUE(shows(items, "Open Videos Folder"));

  // A movie inside the listed folder: opened as the canonical file URL.
  { std::ofstream(videos / "a.mp4") << "x"; }
  m.setSelectedSession(f.with([&](auto& s) {
    // The extra "." makes the stored text differ from the canonical path, so the URL checks below
    // fail if the stored path is opened as it is.
    s.videoFolderPath = (f.folder() / "." / "videos").string();
    s.screenshotFolderPath = (f.folder() / "shots").string();
  }));
  // The folder is made after the session was selected, so its existence has to be checked when the
  // menu is built.
  fs::create_directories(f.folder() / "shots");
  items = m.sessionMenu()->build();
  ASSERT_TRUE(shows(items, "Open Videos Folder"));
  ASSERT_TRUE(shows(items, "Open Screenshots Folder"));
  m.sessionMenu()->trigger("openVideosFolder");
  m.sessionMenu()->trigger("openScreenshots");
  ASSERT_EQ(f.urls.opened.size(), 2u);
  EXPECT_EQ(f.urls.opened[0], QUrl::fromLocalFile(QString::fromStdString(fs::canonical(videos).string())));
  EXPECT_EQ(f.urls.opened[1],
            QUrl::fromLocalFile(QString::fromStdString(fs::canonical(f.folder() / "shots").string())));

  // Only the movie path: "Open Video", a regular file.
  m.setSelectedSession(f.with([&](auto& s) {
    // With both folder paths gone the movie path, stored in the first step, is the only one left.
    s.videoFolderPath.reset();
    s.screenshotFolderPath.reset();
  }));
  items = m.sessionMenu()->build();
  ASSERT_TRUE(shows(items, "Open Video"));
  m.sessionMenu()->trigger("openVideo");
  ASSERT_EQ(f.urls.opened.size(), 3u);
  EXPECT_EQ(f.urls.opened[2], QUrl::fromLocalFile(QString::fromStdString(fs::canonical(movie).string())));
}

// A path is judged by where it leads. One that leads outside gets no item, opens nothing and is
// logged once.
TEST(SessionActionsMenuModel, PathsOutsideTheSessionFolderOfferAndOpenNothing) {
  const char* home = std::getenv("HOME");
  struct Case {
    const char* name;
    // Called once for each fixture, because every fixture has a session folder of its own and the
    // link case has to create its link there.
    std::function<std::string(const fs::path& folder)> path;
  };
  const std::vector<Case> cases = {
      {"/etc", [](const fs::path&) { return std::string("/etc"); }},
      {"the home folder", [home](const fs::path&) { return std::string(home ? home : "/root"); }},
      {"a link inside pointing out",
       [](const fs::path& folder) {
         // As text this path lies within the session folder, and so does the dot-dot one below.
         // Only resolving them shows where they lead, so comparing prefixes would not be enough.
         fs::create_directory_symlink("/etc", folder / "videos");
         return (folder / "videos").string();
       }},
      {"dot-dot out of the folder", [](const fs::path& folder) { return (folder / ".." / "..").string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFixture f;
    auto& m = f.build();
    const std::string path = c.path(f.folder());
    // Capturing starts before the selection, so a line written while selecting would be counted
    // too.
    base::LogCapture logs;
    m.setSelectedSession(f.with([&](auto& s) { s.screenshotFolderPath = path; }));
    auto items = m.sessionMenu()->build();
    items = m.sessionMenu()->build();  // built again: still one line
    EXPECT_FALSE(shows(items, "Open Screenshots Folder"));
    // The action is sent although its item is hidden: trigger() has to refuse the path itself and
    // not rely on the menu having left it out.
    m.sessionMenu()->trigger("openScreenshots");
    EXPECT_TRUE(f.urls.opened.empty());
    EXPECT_EQ(logs.countContaining(path), 1u);

    // A second fixture keeps the count apart from the screenshot path that was already reported
    // above.
    MediaFixture g;
    auto& n = g.build();
    const std::string other = c.path(g.folder());
    base::LogCapture videoLogs;
    n.setSelectedSession(g.with([&](auto& s) {
      // The folder and the file name the same place, and one log line is still expected for the
      // two.
      s.videoFolderPath = other;
      s.videoFilePath = other;
    }));
    items = n.sessionMenu()->build();
    EXPECT_FALSE(shows(items, "Open Videos Folder"));
    EXPECT_FALSE(shows(items, "Open Video"));
    EXPECT_TRUE(g.urls.opened.empty());
    EXPECT_EQ(videoLogs.countContaining(other), 1u);
  }
}

// ---- delete

TEST(SessionActionsMenuModel, DeleteAsksFirst) {
  // Cancel keeps every file.
  {
    MediaFixture f;
    auto& m = f.build();
    m.setSelectedSession(f.s);
    const auto files = f.fileOf(f.s.id);
    m.sessionMenu()->build();
    m.sessionMenu()->trigger("delete");
    // The menu only raises the browser's question. The deletion itself waits for the browser's
    // confirm or cancel call.
    EXPECT_TRUE(m.browser()->showDeleteSessionConfirmation());
    EXPECT_TRUE(fs::exists(files)) << "nothing goes before the answer";
    m.browser()->cancelSessionDeletion();
    EXPECT_TRUE(fs::exists(files));
    EXPECT_TRUE(fs::exists(f.folder()));
    EXPECT_TRUE(m.selectedSession());
  }
  // Stored Delete: the files go, the browser shows; a job on it is cancelled first.
  {
    MediaFixture f;
    auto s = f.with([&](auto& s) { s.screenshotFolderPath = (f.folder() / "shots").string(); });
    fs::create_directories(f.folder() / "shots");
    auto& m = f.build();
    m.setSelectedSession(s);
    f.retranscription.set(s.id, "Transcribing...");
    bool fileAtCancel = false;
    // Once the deletion is over the order can no longer be seen, so the callback notes at the
    // moment of the cancel whether the file still exists. A job that outlived the deletion could
    // work on files that are gone.
    f.retranscription.onCancel = [&] { fileAtCancel = fs::exists(f.fileOf(s.id)); };
    m.sessionMenu()->build();
    m.sessionMenu()->trigger("delete");
    m.browser()->confirmSessionDeletion();
    EXPECT_EQ(f.retranscription.cancels, 1);
    EXPECT_TRUE(fileAtCancel) << "cancelled before the deletion";
    EXPECT_FALSE(fs::exists(f.fileOf(s.id)));
    // The screenshots go along with the session file, so no media is left behind without a
    // session.
    EXPECT_FALSE(fs::exists(f.folder() / "shots"));
    EXPECT_EQ(m.content(), MiddleContent::browser);
  }
  // Live Delete: the transcript state is reset.
  {
    MediaFixture f;
    auto& m = f.build();
    f.transcript->sessionId.set(f.s.id);
    EXPECT_EQ(m.content(), MiddleContent::live);
    m.liveMenu()->build();
    m.liveMenu()->trigger("delete");
    m.browser()->confirmSessionDeletion();
    EXPECT_FALSE(fs::exists(f.fileOf(f.s.id)));
    // Clearing the id is what takes the view from the live panel back to the browser; a stale id
    // would point at a deleted session.
    EXPECT_FALSE(f.transcript->sessionId.get().has_value());
    EXPECT_EQ(m.content(), MiddleContent::browser);
  }
}

TEST(SessionActionsMenuModel, RenameSetsTheEditorState) {
  test::AiFixture f;
  const auto s = f.withWords("Weekly", 3);
  auto& m = f.build();
  f.transcript->sessionId.set(s.id);
  m.liveMenu()->build();
  // Rename only opens the editor, filled with the name found through the live id.
  m.liveMenu()->trigger("rename");
  EXPECT_TRUE(m.isEditingSessionName());
  EXPECT_EQ(m.editedSessionName(), "Weekly");
}

}  // namespace
}  // namespace mirel::ui::popover
