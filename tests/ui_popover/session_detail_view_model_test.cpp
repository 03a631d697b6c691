// The session detail over the real store, settings and transcript state: its
// sections, toolbar, information line, the rename editor and its lifecycle.
#include <gtest/gtest.h>

#include <QLocale>
#include <QTime>

#include <fstream>
#include <sstream>

#include "session_fixture.h"
#include "ui/popover/session/session_detail_view_model.h"

namespace mirel::ui::popover {
namespace {

using namespace std::chrono_literals;
using State = session::Session::ProcessingState;

// Reads without newline translation, so compressed files compare exactly. A file that cannot be
// opened gives an empty string.
std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Walks one detail through a processing session, a completed one and re-transcriptions, checking
// after each step which parts show. The steps build on each other: the chosen tab and the
// generating flag carry over until they are changed.
TEST(SessionDetail, SectionsFollowTheSessionAndTheViewState) {
  test::SessionFixture f;
  auto processing = f.stored("Proc", State::processing);
  // The test makes no such audio file; having a path in the session is enough for the playback
  // bar.
  auto done = f.stored("Done", State::completed, "one two", std::string("/tmp/none.m4a"));
  auto& m = f.build();
  auto& d = *m.detail();

  // Processing with the summary tab chosen: transcript tab, no Edit, the status row.
  m.setSelectedSession(processing);
  m.setSelectedDetailTab(SessionDetailTab::summary);
  EXPECT_FALSE(d.showsSummaryTab());
  EXPECT_FALSE(d.showsEditButton());
  EXPECT_FALSE(d.showsEditingButtons());
  EXPECT_TRUE(d.showsProcessingRow());
  EXPECT_EQ(d.processingText(), "Processing...");
  EXPECT_FALSE(d.showsCancelTranscription());
  EXPECT_FALSE(d.showsPlaybackBar()) << "no audioFilePath";
  f.store->updateProcessingState(processing.id, State::processing, "Diarizing...");
  // The local copy predates the new status text, so a freshly loaded one is selected.
  m.setSelectedSession(f.store->loadSession(processing.id));
  EXPECT_EQ(d.processingText(), "Diarizing...");
  // Left on while the selection changes, so the same flag is seen to show nothing for a processing
  // session and the regenerating row for a completed one.
  m.setGeneratingAll(true);
  EXPECT_FALSE(d.showsRegeneratingRow()) << "not while processing";

  // A completed session: the summary tab, the regenerating row, the bar.
  m.setSelectedSession(done);
  m.setSelectedDetailTab(SessionDetailTab::summary);
  EXPECT_TRUE(d.showsSummaryTab());
  EXPECT_FALSE(d.showsProcessingRow());
  EXPECT_TRUE(d.showsRegeneratingRow());
  EXPECT_TRUE(d.showsPlaybackBar());
  EXPECT_FALSE(d.showsEditButton()) << "the toolbar hides Edit on the summary tab";
  m.setGeneratingAll(false);
  EXPECT_FALSE(d.showsRegeneratingRow());

  // This session's re-transcription: its status or "Transcribing...", and one Cancel.
  f.retranscription.set(done.id, std::nullopt);
  // The session itself is completed, so the row now comes from the re-transcription alone. With no
  // status yet, the detail falls back to its own text.
  EXPECT_TRUE(d.showsProcessingRow());
  EXPECT_EQ(d.processingText(), "Transcribing...");
  f.retranscription.set(done.id, "Loading audio...");
  EXPECT_EQ(d.processingText(), "Loading audio...");
  EXPECT_TRUE(d.showsCancelTranscription());
  // Goes through to the fake, which counts the call, clears its state and emits changed; the row
  // disappears on that signal.
  d.cancelTranscription();
  EXPECT_EQ(f.retranscription.cancels, 1);
  EXPECT_FALSE(d.showsProcessingRow());
  // Another session's shows nothing here.
  f.retranscription.set(processing.id, "Loading audio...");
  // The re-transcription is matched by session id, so one running for another session leaves this
  // detail untouched.
  EXPECT_FALSE(d.showsProcessingRow());
  EXPECT_FALSE(d.showsCancelTranscription());
}

TEST(SessionDetail, CopyButtonsOnlyForTextAndTheEditingState) {
  test::SessionFixture f;
  // An empty text makes stored() save a session without segments, which leaves nothing to copy.
  auto empty = f.stored("Empty", State::none, "");
  auto full = f.stored("Full", State::none, "alpha beta");
  f.store->updateSummary(full.id, "The gist");
  auto& m = f.build();
  auto& d = *m.detail();

  m.setSelectedSession(empty);
  EXPECT_FALSE(d.showsCopyTranscript());
  m.setSelectedDetailTab(SessionDetailTab::summary);
  EXPECT_FALSE(d.showsCopySummary());

  // Loaded again because full was returned before the summary was written. The summary tab chosen
  // for the other session is still in force.
  m.setSelectedSession(f.store->loadSession(full.id));
  EXPECT_TRUE(d.showsCopySummary());
  EXPECT_FALSE(d.showsCopyTranscript()) << "one copy button per tab";
  d.copySummary();
  m.setSelectedDetailTab(SessionDetailTab::transcript);
  EXPECT_FALSE(d.showsCopySummary());
  EXPECT_TRUE(d.showsCopyTranscript());
  EXPECT_TRUE(d.showsEditButton());
  d.copyTranscript();
  // One list receives both copies, so the check covers their order as well as their text.
  EXPECT_EQ(f.clipboard, (std::vector<std::string>{"The gist", "alpha beta"}));

  m.setEditingTranscript(true);
  EXPECT_FALSE(d.showsCopyTranscript()) << "hidden while editing";
  EXPECT_FALSE(d.showsEditButton());
  EXPECT_TRUE(d.showsEditingButtons());
  m.cancelTranscriptEditing();
  EXPECT_TRUE(d.showsCopyTranscript());
}

TEST(SessionDetail, InformationLine) {
  test::SessionFixture f;
  // Two entries share the id "small": the information line must take the name of the first,
  // "Whisper Small".
  f.catalogue.catalogue = {{"tiny", "Whisper Tiny"}, {"small", "Whisper Small"}, {"small", "Second Small"}};
  auto s = f.stored("Talk", State::completed, "word");
  s.transcriptionModel = "small";
  f.store->saveSession(s);
  auto& m = f.build();
  m.setSelectedSession(f.store->loadSession(s.id));
  const QString date = sessionDateText(f.clock);
  // Five characters are enough to find the time in either style, "15:00" or "3:00 ", without
  // depending on the marker after it.
  EXPECT_TRUE(date.contains(QLocale().toString(QTime(15, 0), QLocale::ShortFormat).left(5))) << date.toStdString();
  // The fixture's clock stands at a full hour, so a format with seconds would contain ":00:00".
  EXPECT_FALSE(date.contains(":00:00")) << "no seconds: " << date.toStdString();
  EXPECT_EQ(m.detail()->infoParts(), (QStringList{date, "•", "Microphone", "•", "Whisper Small", "•", "1 words"}));

  // A model id missing from the catalogue and no model at all both leave the model out together
  // with its bullet, so five parts remain instead of seven.
  const struct {
    std::optional<std::string> model;
    session::AudioSource source;
    const char* label;
  } cases[] = {{"unknown", session::AudioSource::manual, "Manual Entry"},
               {std::nullopt, session::AudioSource::audioImport, "Audio Import"},
               {std::nullopt, session::AudioSource::systemAudioAndMicrophone, "System Audio + Microphone"}};
  for (const auto& c : cases) {
    s.transcriptionModel = c.model;
    s.audioSource = c.source;
    f.store->saveSession(s);
    m.setSelectedSession(f.store->loadSession(s.id));
    EXPECT_EQ(m.detail()->infoParts(), (QStringList{date, "•", c.label, "•", "1 words"})) << c.label;
  }
}

TEST(SessionDetail, RenameSavesOnlyTheSessionItWasOpenedFor) {
  test::SessionFixture f;
  auto a = f.stored("Alpha", State::none);
  auto b = f.stored("Beta", State::none);
  auto& m = f.build();
  auto& d = *m.detail();
  m.setSelectedSession(a);

  // Spaces only: the name stays, the editor closes.
  m.setEditingSessionName(true);
  EXPECT_TRUE(d.isEditingName());
  EXPECT_EQ(m.editedSessionName(), "Alpha");
  // A name of spaces counts as no name: saving closes the editor and keeps "Alpha".
  m.setEditedSessionName("  ");
  d.saveSessionName();
  EXPECT_FALSE(d.isEditingName());
  EXPECT_EQ(f.store->loadSession(a.id)->name, "Alpha");

  m.setEditingSessionName(true);
  m.setEditedSessionName("Board");
  d.saveSessionName();
  EXPECT_FALSE(d.isEditingName());
  EXPECT_EQ(d.name(), "Board") << "shown at once";
  EXPECT_EQ(f.store->loadSession(a.id)->name, "Board");

  // An editor left open for A never renames anything after Back, Escape or choosing B.
  const auto fileA = *f.store->sessionFileURL(a.id, ".json.gz");
  const auto fileB = *f.store->sessionFileURL(b.id, ".json.gz");
  // Taken after the rename to "Board". Comparing whole files also catches a write that left the
  // name alone but altered another field.
  const std::string bytesA = fileBytes(fileA), bytesB = fileBytes(fileB);
  // Three ways of leaving an open editor: closing the detail, the keyboard action and choosing
  // another session.
  const std::function<void()> leaves[] = {
      [&] { d.close(); },
      [&] { m.perform(KeyAction::clearSelectedSession); },
      [&] { m.setSelectedSession(f.store->loadSession(b.id)); },
  };
  for (const auto& leave : leaves) {
    // Each way out ends with A no longer selected, so every round selects it again before opening
    // the editor.
    m.setSelectedSession(f.store->loadSession(a.id));
    m.setEditingSessionName(true);
    m.setEditedSessionName("Changed");
    leave();
    EXPECT_FALSE(m.isEditingSessionName());
    EXPECT_EQ(m.editingSessionNameId(), std::nullopt);
    // A save that arrives after the editor was left has no session to apply to, and must reach
    // neither A, which was being edited, nor B, which may now be selected.
    d.saveSessionName();
    EXPECT_EQ(fileBytes(fileA), bytesA);
    EXPECT_EQ(fileBytes(fileB), bytesB);
  }
}

TEST(SessionDetail, BackAndAppearing) {
  test::SessionFixture f;
  auto s = f.stored("Proc", State::processing);
  auto& m = f.build();
  m.handleAppear();
  m.setSelectedSession(s);
  // The timer runs here because the popover has appeared and the chosen session is still
  // processing.
  EXPECT_TRUE(m.isRefreshTimerRunning());
  // Appearing again re-reads the setting and keeps the timer going.
  f.settings->setBool("llmEnabled", true);
  // The setting was changed in the store behind the view model, and is expected to be picked up
  // when the popover appears again. Disappearing first shows that the timer stops and then
  // restarts with the same session selected.
  m.handleDisappear();
  EXPECT_FALSE(m.isRefreshTimerRunning());
  m.handleAppear();
  EXPECT_TRUE(m.llmEnabled());
  EXPECT_TRUE(m.isRefreshTimerRunning());

  // Moves the tab and the editing state away from their defaults, so that the checks after close()
  // have something to find reset.
  m.setSelectedDetailTab(SessionDetailTab::summary);
  m.setEditingTranscript(true);
  m.detail()->close();
  EXPECT_EQ(m.content(), MiddleContent::browser);
  EXPECT_EQ(m.selectedDetailTab(), SessionDetailTab::transcript);
  EXPECT_FALSE(m.isEditingTranscript());
  EXPECT_FALSE(m.isSavingTranscriptEdits());
  EXPECT_FALSE(m.detail()->hasSession());
}

TEST(SessionDetail, SentimentsOfTheShownSession) {
  test::SessionFixture f;
  auto s = f.stored("Talk", State::completed);
  // Mixed case on purpose. Labels come out capitalised, "POSITIVE" as "Positive", and "overall"
  // becomes "Overall", while the speaker "alice" stays as stored. "very positive" does not count
  // as positive and gets the secondary colour.
  f.store->updateSpeakerSentiments(s.id, {{"overall", "mixed"}, {"alice", "POSITIVE"}, {"Bob", "very positive"}});
  auto plain = f.stored("Plain", State::completed);
  auto& m = f.build();
  auto* list = m.detail()->sentiments();
  m.setSelectedSession(f.store->loadSession(s.id));
  ASSERT_EQ(list->count(), 3);
  const auto at = [&](int row, int role) { return list->data(list->index(row), role).toString(); };
  // The expected rows agree with the byte order of the stored keys: 'B' (66), 'a' (97), 'o' (111).
  EXPECT_EQ(at(0, SentimentListModel::keyRole), "Bob");
  EXPECT_EQ(at(0, SentimentListModel::labelRole), "Very Positive");
  EXPECT_EQ(at(0, SentimentListModel::colorNameRole), "secondary");
  EXPECT_EQ(at(1, SentimentListModel::keyRole), "alice");
  EXPECT_EQ(at(1, SentimentListModel::labelRole), "Positive");
  EXPECT_EQ(at(1, SentimentListModel::symbolRole), "face.smiling");
  EXPECT_EQ(at(1, SentimentListModel::colorNameRole), "green");
  EXPECT_EQ(at(2, SentimentListModel::keyRole), "Overall");
  EXPECT_EQ(at(2, SentimentListModel::colorNameRole), "orange");
  m.setSelectedSession(plain);
  // A session without sentiments must empty the list, not leave the rows of the one before.
  EXPECT_EQ(list->count(), 0);
}

}  // namespace
}  // namespace mirel::ui::popover
