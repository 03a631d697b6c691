// The transcript editor over the real store: the mode and label rules, what
// Save writes in each mode, edits that must not land on another session, and
// the Generate All follow-up.
#include <gtest/gtest.h>

#include "common/constants.h"
#include "transcript_editing_fixture.h"
#include "ui/popover/session/transcript_editor.h"

namespace mirel::test {
namespace {

using ui::popover::TranscriptEditor;
using ui::popover::TranscriptRowsModel;
using None = std::optional<common::SpeakerId>;

// The tests store sessions through EditingFixture, select one in the view model and drive its
// TranscriptEditor: beginEditing, the text setters, then save or cancel. Selecting comes before
// beginEditing, because the editor works on the selected session. Results are read back from the
// store, as a freshly loaded session or as stored bytes compared before and after, so they don't
// rest on what the editor says of itself. Counter adds up the sessionDidUpdate posts on the bus
// from the moment it is built, which makes the place where a test builds it part of the check.
struct Counter {
  explicit Counter(base::EventBus& bus)
      : observer(bus, common::Constants::sessionDidUpdate, [this](const base::Event&) { ++posts; }) {}
  int posts = 0;
  // Declared after posts, so the count is initialised before a post can arrive and outlives the
  // subscription. The callback holds this, so a Counter has to stay where it was built.
  base::ScopedObserver observer;
};

// Makes one segment for each entry, whatever their number: two speakers give two segments. Segment
// i reads "text i" and runs from 2i to 2i + 2 seconds, so i = 1 is "text 1" from 2 to 4. The tests
// rely on these texts and times.
std::vector<SegmentSpec> threeBy(std::vector<std::optional<common::SpeakerId>> speakers) {
  std::vector<SegmentSpec> out;
  double t = 0;
  for (std::size_t i = 0; i < speakers.size(); ++i, t += 2)
    out.push_back({"text " + std::to_string(i), speakers[i], t, t + 2});
  return out;
}

TEST(TranscriptEditor, ModeAndLabelsFollowTheSpeakers) {
  struct Case {
    const char* name;
    std::vector<std::optional<common::SpeakerId>> speakers;
    bool segmentMode;
    // One entry for each row, with an empty string where the row shows no label. An empty list
    // means that the model has no rows at all, as in single-text mode.
    std::vector<QString> labels;
  };
  const Case cases[] = {
      {"no speakers", {None(), None(), None()}, false, {}},
      {"one speaker", {0, 0, 0}, false, {}},
      {"0/1/0", {0, 1, 0}, true, {"[Speaker 1]", "[Speaker 2]", "[Speaker 1]"}},
      {"0/0/1", {0, 0, 1}, true, {"[Speaker 1]", "", "[Speaker 2]"}},
      {"0/none/1", {0, None(), 1}, true, {"[Speaker 1]", "", "[Speaker 2]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditingFixture f;
    auto& model = f.build();
    const auto s = f.make(c.name, threeBy(c.speakers));
    model.setSelectedSession(s);
    auto* editor = model.transcriptEditor();
    EXPECT_EQ(editor->shownIsSegmentMode(), c.segmentMode);
    auto* rows = editor->rows();
    // Has to stop the test on a wrong count, since the loop below uses the row number as an index
    // into the labels.
    ASSERT_EQ(rows->rowCount(), static_cast<int>(c.labels.size()));
    for (int i = 0; i < rows->rowCount(); ++i) {
      const auto idx = rows->index(i);
      EXPECT_EQ(rows->data(idx, TranscriptRowsModel::labelRole).toString(), c.labels[static_cast<std::size_t>(i)]);
      const int gap = rows->data(idx, TranscriptRowsModel::topGapRole).toInt();
      // The condition groups as (no label, or first row) ? 0 : 12. For 0/0/1 the gaps are 0, 0 and
      // 12; for 0/1/0 they are 0, 12 and 12.
      EXPECT_EQ(gap, c.labels[static_cast<std::size_t>(i)].isEmpty() || i == 0 ? 0 : 12) << i;
    }
  }
}

TEST(TranscriptEditor, ModeIsWorkedOutAgainAtEditAndSave) {
  EditingFixture f;
  auto& model = f.build();
  const auto s = f.make("A", threeBy({0, 0, 0}));
  model.setSelectedSession(s);
  auto* editor = model.transcriptEditor();
  editor->beginEditing();
  EXPECT_EQ(editor->editedFullTextStd(), "text 0 text 1 text 2");
  EXPECT_TRUE(editor->editedSegmentTexts().empty());
  // Diarization gives the session a second speaker while editing: Save
  // follows the stored session, finds segment mode and no segment edit.
  auto stored = *f.store->loadSession(s.id);
  stored.segments[2].speakerId = 1;
  f.store->saveSession(stored);
  // Taken after the speaker change is stored, so the comparison below sees nothing but what the
  // editor's save does.
  const auto before = f.bytesOf(s.id);
  // A real change of the single text. If save kept the mode found at beginEditing, it would write
  // these words and the bytes would differ.
  editor->setEditedFullText("something else");
  editor->save();
  EXPECT_EQ(f.bytesOf(s.id), before);
  EXPECT_FALSE(editor->isEditing());
}

TEST(TranscriptEditor, SingleTextSaveWritesOnlyARealChange) {
  EditingFixture f;
  auto& model = f.build();
  Counter counter(f.bus);
  const auto s = f.make("A", threeBy({0, 0, 0}));
  model.setSelectedSession(s);
  auto* editor = model.transcriptEditor();

  editor->beginEditing();
  const auto before = f.bytesOf(s.id);
  // The added blanks and line break vanish when the text is trimmed, which leaves "text 0 text 1
  // text 2" as stored, so there is no change to write.
  editor->setEditedFullText(QString::fromStdString(editor->editedFullTextStd() + "  \n "));
  editor->save();
  EXPECT_EQ(f.bytesOf(s.id), before);
  // The total since the counter was built, before the session was made. It reads 2 at the end, so
  // the second save adds exactly one post.
  EXPECT_EQ(counter.posts, 1);
  EXPECT_FALSE(editor->isEditing());
  EXPECT_FALSE(editor->isSaving());

  editor->beginEditing();
  editor->setEditedFullText("  One new text  ");
  editor->save();
  const auto saved = *f.store->loadSession(s.id);
  // The new words take the places of the old ones: every segment keeps its
  // times and its speaker.
  EXPECT_EQ(saved.fullTranscript(), "One new text");
  ASSERT_EQ(saved.segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(saved.segments[i].speakerId, 0) << i;
    EXPECT_DOUBLE_EQ(saved.segments[i].startTime, 2.0 * i);
    EXPECT_DOUBLE_EQ(saved.segments[i].endTime, 2.0 * i + 2);
  }
  // The model's own copy of the selected session has to follow the store, or the view would go on
  // showing the old words.
  EXPECT_EQ(model.selectedSession()->fullTranscript(), "One new text");
  EXPECT_EQ(counter.posts, 2);
}

TEST(TranscriptEditor, BlankSingleTextEmptiesTheTranscript) {
  EditingFixture f;
  auto& model = f.build();
  const auto s = f.make("A", threeBy({None(), None()}));
  model.setSelectedSession(s);
  auto* editor = model.transcriptEditor();
  editor->beginEditing();
  // Trims to an empty text, which differs from the stored "text 0 text 1" and so counts as a
  // change to write, not as a missing input.
  editor->setEditedFullText("  \n ");
  editor->save();
  EXPECT_EQ(f.store->loadSession(s.id)->fullTranscript(), "");
}

TEST(TranscriptEditor, CancelWritesNothingAndClearsBothFields) {
  EditingFixture f;
  auto& model = f.build();
  const auto a = f.make("A", threeBy({0, 1, 0}));
  model.setSelectedSession(a);
  auto* editor = model.transcriptEditor();
  editor->beginEditing();
  editor->setEditedFullText("stray");
  // With speakers 0/1/0 the segment texts are the ones in use, yet the single text was filled too.
  // Cancel has to clear both, or the stray one could reach a later edit.
  editor->setSegmentText(a.segments[0].id, "changed");
  const auto before = f.bytesOf(a.id);
  model.cancelTranscriptEditing();
  EXPECT_FALSE(editor->isEditing());
  EXPECT_TRUE(editor->editedSegmentTexts().empty());
  EXPECT_EQ(editor->editedFullTextStd(), "");
  EXPECT_EQ(f.bytesOf(a.id), before);
}

TEST(TranscriptEditor, ASecondSaveDuringTheFirstDoesNothing) {
  EditingFixture f;
  auto& model = f.build();
  const auto s = f.make("A", threeBy({0, 1, 0}));
  model.setSelectedSession(s);
  auto* editor = model.transcriptEditor();
  editor->beginEditing();
  editor->setSegmentText(s.segments[1].id, "first");
  int posts = 0;
  // The post comes inside the first save: a Save pressed then is ignored.
  base::ScopedObserver again(f.bus, common::Constants::sessionDidUpdate, [&](const base::Event&) {
    ++posts;
    editor->setSegmentText(s.segments[1].id, "second");
    // Runs inside the outer save. Were it not ignored, it would post again and store "second",
    // which the two checks below would show.
    editor->save();
  });
  editor->save();
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(f.store->loadSession(s.id)->segments[1].text, "first");
}

TEST(TranscriptEditor, SegmentSaveSendsOnlyChangedSegmentsAsTyped) {
  EditingFixture f;
  auto& model = f.build();
  const auto s = f.make("A", threeBy({0, 1, 0}));
  model.setSelectedSession(s);
  auto* editor = model.transcriptEditor();
  editor->beginEditing();
  ASSERT_EQ(editor->editedSegmentTexts().size(), 3u);
  int writes = 0;
  // Connected after the session is made and selected, so the notices of that setup don't count.
  base::ScopedConnection counting = f.store->sessionsChanged.connect([&] { ++writes; });
  // Segment texts are stored as typed: two blanks stay two blanks, while the single text is
  // trimmed.
  editor->setSegmentText(s.segments[0].id, "  ");
  editor->setSegmentText(s.segments[1].id, "typed");
  editor->setSegmentText(s.segments[1].id, "text 1");  // back to what it was
  editor->save();
  const auto saved = *f.store->loadSession(s.id);
  EXPECT_EQ(saved.segments[0].text, "  ");
  EXPECT_EQ(saved.segments[1].text, "text 1");
  EXPECT_EQ(saved.segments[2].text, "text 2");
  // As many store notices as one batch update gives.
  const int perSave = writes;
  writes = 0;
  // One changed segment, like the save above, where the blank first segment was the one real
  // change. Comparing the two counts avoids fixing how many notices an update gives.
  f.store->updateSegmentTexts(s.id, {{s.segments[2].id, "direct"}});
  EXPECT_EQ(perSave, writes);
}

TEST(TranscriptEditor, EditsNeverLandOnAnotherSession) {
  struct Case {
    const char* name;
    // Takes the selection or the live panel away from A in the middle of an edit. The last case
    // sets the live transcript's session id and leaves the selection alone.
    std::function<void(EditingFixture&, ui::popover::MenuBarViewModel&, const session::Session& b)> interrupt;
  };
  const Case cases[] = {
      {"refresh tick or AI task selects B",
       [](EditingFixture&, ui::popover::MenuBarViewModel& m, const session::Session& b) { m.setSelectedSession(b); }},
      {"Escape, then B opened",
       [](EditingFixture&, ui::popover::MenuBarViewModel& m, const session::Session& b) {
         m.clearSelectedSession();
         m.setSelectedSession(b);
       }},
      {"the live panel takes over",
       [](EditingFixture& f, ui::popover::MenuBarViewModel&, const session::Session& b) {
         f.transcript->sessionId.set(b.id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditingFixture f;
    auto& model = f.build();
    const auto a = f.make("A", threeBy({0, 1, 0}));
    // B has the same speakers and texts as A, so an edit that strayed would find matching segments
    // there.
    const auto b = f.make("B", threeBy({0, 1, 0}));
    model.setSelectedSession(a);
    auto* editor = model.transcriptEditor();
    editor->beginEditing();
    editor->setSegmentText(a.segments[0].id, "edited in A");
    const auto bytesA = f.bytesOf(a.id), bytesB = f.bytesOf(b.id);
    c.interrupt(f, model, b);
    // The interruption itself ends the edit. The save that follows is the late click, which must
    // then write to neither session.
    EXPECT_FALSE(editor->isEditing());
    editor->save();
    EXPECT_EQ(f.bytesOf(a.id), bytesA);
    EXPECT_EQ(f.bytesOf(b.id), bytesB);
  }
}

TEST(TranscriptEditor, SaveAfterTheSessionWasDeletedWritesNothing) {
  EditingFixture f;
  auto& model = f.build();
  const auto a = f.make("A", threeBy({0, 0}));
  model.setSelectedSession(a);
  auto* editor = model.transcriptEditor();
  editor->beginEditing();
  editor->setEditedFullText("late");
  // Comes before the counter is built, so a post caused by the deletion itself can't blur the
  // expected zero.
  f.store->deleteSession(a.id);
  Counter counter(f.bus);
  editor->save();
  EXPECT_FALSE(editor->isEditing());
  EXPECT_FALSE(editor->isSaving());
  EXPECT_FALSE(std::filesystem::exists(f.fileOf(a.id)));
  EXPECT_EQ(counter.posts, 0);
}

TEST(TranscriptEditor, GenerateAllFollowsOnlyAWrittenChange) {
  struct Case {
    const char* name;
    bool llm;
    // Words in the whole transcript after the edit. The limit lies between 49, which starts
    // nothing, and 50, which does.
    int words;
    bool change;
    bool running;
    int expected;
  };
  const Case cases[] = {
      {"AI on, 50 words, changed", true, 50, true, false, 1},
      {"unchanged save", true, 50, false, false, 0},
      {"49 words", true, 49, true, false, 0},
      {"AI off", false, 50, true, false, 0},
      {"one already running", true, 50, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditingFixture f(c.llm);
    auto& model = f.build();
    // One word per segment text after the edit: words(n - 1) plus "x".
    const auto s = f.make("A", {{words(c.words - 1), std::nullopt, 0, 1}, {"x", std::nullopt, 1, 2}});
    model.setSelectedSession(s);
    auto* editor = model.transcriptEditor();
    std::vector<base::Uuid> started;
    editor->setStartGenerateAll([&](const session::Session& session) {
      started.push_back(session.id);
      return true;
    });
    // Marks a Generate All as running before the save, which must then start no second one.
    if (c.running) model.aiTasks()->setGenerating(ui::popover::AiTask::all, true);
    editor->beginEditing();
    // Swaps the last word "x" for "y", so the text changes while the count stays: for 50 it is 49
    // words plus one.
    if (c.change) editor->setEditedFullText(QString::fromStdString(words(c.words - 1) + " y"));
    editor->save();
    EXPECT_EQ(static_cast<int>(started.size()), c.expected);
  }
}

}  // namespace
}  // namespace mirel::test
