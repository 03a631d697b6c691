// The popover's AI tasks over the real store: each kind against a scripted
// service (unavailable, failing, empty, answering), Generate All, the busy
// flags, and what a finishing task may and may not change.
#include <gtest/gtest.h>

#include "ai_fixture.h"
#include "base/logging.h"
#include "common/constants.h"
#include "ui/popover/session/ai_task_runner.h"
#include "transcription/ai_failure_notes.h"
#include "transcription/notification_service.h"
#include "ui/popover/session/summary_tab_view_model.h"

namespace mirel::ui::popover {
namespace {

using Mode = test::FakeGeneration::Mode;
using Level = common::Constants::SummaryDetailLevel;

// What one kind of task logs and writes, so that a single test body can go through them all.
// `answered` is how the fake's default answer reads once `field` has turned it into text.
struct KindCase {
  AiTask task;
  const char* unavailable;
  const char* failed;  // with the error's description
  // The field as the store holds it, in one text.
  std::function<std::string(const session::Session&)> field;
  std::string answered;
};

std::string joined(const std::set<std::string>& set) {
  std::string out;
  // A set is sorted, so the text does not depend on the order of insertion: "launch" and "budget"
  // give "budget,launch".
  for (const auto& s : set) out += (out.empty() ? "" : ",") + s;
  return out;
}

const std::vector<KindCase>& kindCases() {
  static const std::vector<KindCase> cases = {
      {AiTask::title, "LLM not available for title generation", "Title generation failed: ",
       [](const session::Session& s) { return s.name; }, "Quarterly Review"},
      {AiTask::summary, "LLM not available for summary generation", "Summary generation failed: ",
       [](const session::Session& s) { return s.summary.value_or("<none>"); }, "- Budget approved"},
      {AiTask::tags, "LLM not available for tag generation", "Tag generation failed: ",
       [](const session::Session& s) { return joined(s.tags); }, "budget"},
      {AiTask::sentiment, "LLM not available for sentiment generation", "Sentiment generation failed: ",
       [](const session::Session& s) {
         // One entry per speaker in key order, so the default answer gives "Speaker 1=positive;".
         std::string out;
         for (const auto& [k, v] : s.speakerSentiments) out += k + "=" + v + ";";
         return out;
       },
       "Speaker 1=positive;"},
  };
  return cases;
}

TEST(AiTasks, EachKindAgainstEachServiceAnswer) {
  for (const auto& kind : kindCases()) {
    // Four kinds and four modes make sixteen runs, each with its own fixture, so no run sees the
    // files or flags of another.
    for (Mode mode : {Mode::unavailable, Mode::throws, Mode::empty, Mode::answer}) {
      SCOPED_TRACE(std::string(kind.unavailable) + " / mode " + std::to_string(static_cast<int>(mode)));
      test::AiFixture f;
      const auto s = f.withWords("Meeting", 60);
      auto& m = f.build();
      m.setSelectedSession(s);
      // The raw bytes are compared as well as the field, so a change elsewhere in the session
      // would show too.
      const std::string before = test::fileBytes(f.fileOf(s.id));
      const std::string fieldBefore = kind.field(s);
      f.service->set(mode);
      // Started after the setup, so only lines from the task itself are counted.
      base::LogCapture logs;

      ASSERT_TRUE(m.aiTasks()->start(kind.task, s));
      // Still set whatever the service does, because the main queue has not been played since the
      // start.
      EXPECT_TRUE(m.aiTasks()->isGenerating(kind.task));
      ASSERT_TRUE(f.settled());

      EXPECT_FALSE(m.aiTasks()->isGenerating(kind.task));
      const auto after = *f.store->loadSession(s.id);
      switch (mode) {
        case Mode::unavailable:
          EXPECT_EQ(logs.count(kind.unavailable), 1u);
          // The availability check was the only call: an unavailable service is never asked to
          // generate.
          EXPECT_EQ(f.service->generations(), 0u);
          break;
        case Mode::throws:
          // The log line is the kind's prefix followed by the exception's own text, for example
          // "Title generation failed: The server answered 500".
          EXPECT_EQ(logs.count(std::string(kind.failed) + "The server answered 500"), 1u);
          break;
        case Mode::empty:
        case Mode::answer:
          // An empty answer is no failure: it logs nothing, and the checks below show that it
          // leaves the stored field as it was.
          EXPECT_EQ(logs.countContaining("generation failed"), 0u);
          EXPECT_EQ(logs.countContaining("not available"), 0u);
          break;
      }
      if (mode == Mode::answer) {
        // Checked in three places: the loaded session, the file and the copy on display.
        EXPECT_EQ(kind.field(after), kind.answered);
        EXPECT_NE(test::fileBytes(f.fileOf(s.id)), before);
        EXPECT_EQ(kind.field(*m.selectedSession()), kind.answered) << "the shown copy follows at once";
      } else {
        EXPECT_EQ(kind.field(after), fieldBefore);
        EXPECT_EQ(test::fileBytes(f.fileOf(s.id)), before) << "the file is untouched";
      }
    }
  }
}

// The notices the runner raises, through the installed service.
class RecordedNotices final : public transcription::NotificationService {
 public:
  // Takes the process-wide slot for as long as the object lives and empties it afterwards, so only
  // one may exist at a time.
  RecordedNotices() { setShared(this); }
  ~RecordedNotices() override { setShared(nullptr); }
  void showNotification(const std::string& title, const std::string& body) override { shown.emplace_back(title, body); }
  std::vector<std::pair<std::string, std::string>> shown;
};

// Each Save while the server is down fails the same way: one notice until
// a generation works again, while the AI Summary tab keeps the reason, also
// for a session whose generation failed in the background.
TEST(AiTasks, ARepeatedFailureIsNoticedOnceAndTheSummaryTabKeepsItsReason) {
  // Declared before the fixture, so it is still installed while the fixture's last tasks end.
  RecordedNotices notices;
  test::AiFixture f;
  const auto s = f.withWords("Meeting", 60);
  const auto other = f.withWords("Other", 60);
  auto& m = f.build();
  m.setSelectedSession(s);
  struct Step {
    const char* name;
    Mode mode;
    // A running total, not the number added by the step: 1, 1, 1, 2. The second failure adds
    // nothing because it repeats the first; the success in between is what lets the last one be
    // noticed again.
    std::size_t notices;  // after the step
  } steps[] = {{"fails", Mode::throws, 1}, {"fails the same way", Mode::throws, 1}, {"answers", Mode::answer, 1},
               {"fails again", Mode::throws, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    f.service->set(step.mode);
    ASSERT_TRUE(m.aiTasks()->startGenerateAll(s));
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(notices.shown.size(), step.notices);
    const std::string reason = transcription::AiFailureNotes::shared().reason(s.id);
    // The tab must show exactly the noted reason, and after a success both are empty.
    EXPECT_EQ(m.summaryTab()->summaryError().toStdString(), reason);
    if (step.mode == Mode::answer) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find("The server answered 500"), std::string::npos) << reason;
    }
  }
  EXPECT_EQ(notices.shown.back().first, "AI Generation Failed");

  // A failure the popover did not see (after a recording) shows all the same.
  transcription::AiFailureNotes::shared().record(other.id, "The language model is not available.");
  m.setSelectedSession(other);
  EXPECT_EQ(m.summaryTab()->summaryError(), "The language model is not available.");
  // The notes are shared by the whole process, so this one is removed before other tests run.
  transcription::AiFailureNotes::shared().clear(other.id);
}

TEST(AiTasks, WithoutAServiceEveryTaskIsUnavailableAndChangesNoFile) {
  test::AiFixture f(true, /*withService=*/false);
  const auto s = f.withWords("Meeting", 60);
  auto& m = f.build();
  const std::string before = test::fileBytes(f.fileOf(s.id));
  base::LogCapture logs;
  // Each kind has its own flag, so all five starts are accepted although none has ended yet. A
  // missing service is reported by the task, not by start() refusing.
  for (AiTask task : {AiTask::title, AiTask::summary, AiTask::tags, AiTask::sentiment, AiTask::all})
    ASSERT_TRUE(m.aiTasks()->start(task, s));
  ASSERT_TRUE(f.settled());
  for (const char* line :
       {"LLM not available for title generation", "LLM not available for summary generation",
        "LLM not available for tag generation", "LLM not available for sentiment generation",
        "LLM not available for combined generation"})
    EXPECT_EQ(logs.count(line), 1u) << line;
  EXPECT_EQ(test::fileBytes(f.fileOf(s.id)), before);
}

TEST(AiTasks, GenerateAllWritesEachNonEmptyMemberAndAlwaysPostsOnce) {
  struct Case {
    const char* name;
    llm::CombinedResult answer;
    // Whether the stored file is expected to differ afterwards. The event is expected in both
    // cases.
    bool fileChanges;
  };
  const std::vector<Case> cases = {
      {"title and summary only", {"Quarterly Review", "- Budget approved", {}, {}}, true},
      {"all four empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AiFixture f;
    auto s = f.withWords("Meeting", 60);
    // Tags and sentiments are stored beforehand because both cases answer with none: an empty part
    // must leave the old value alone, and that shows only if there is one.
    f.store->updateTags(s.id, {"kept"});
    f.store->updateSpeakerSentiments(s.id, {{"Speaker 1", "neutral"}});
    // The updates went to the store, not to this copy, so it is loaded again before it is
    // selected.
    s = *f.store->loadSession(s.id);
    auto& m = f.build();
    m.setSelectedSession(s);
    const std::string before = test::fileBytes(f.fileOf(s.id));
    f.service->answers = c.answer;
    int posts = 0;
    // Registered after the setup, so the updates above are not counted. The id check leaves out
    // events for other sessions.
    base::ScopedObserver watch(f.bus, common::Constants::sessionDidUpdate, [&](const base::Event& e) {
      if (const auto* id = e.objectAs<base::Uuid>(); id && *id == s.id) ++posts;
    });

    ASSERT_TRUE(m.aiTasks()->startGenerateAll(s, Level::detailed));
    EXPECT_FALSE(m.aiTasks()->startGenerateAll(s)) << "the flag holds a second start";
    ASSERT_TRUE(f.settled());
    // Played once more after the flags are down, so that a second event still in the queue would
    // be counted.
    f.queue.runPending();

    // One event for the whole result: not one per field in the first case, and not zero in the
    // second, where nothing was written.
    EXPECT_EQ(posts, 1);
    const auto after = *f.store->loadSession(s.id);
    EXPECT_EQ(after.tags, (std::set<std::string>{"kept"}));
    EXPECT_EQ(after.speakerSentiments, (std::map<std::string, std::string>{{"Speaker 1", "neutral"}}));
    if (c.fileChanges) {
      EXPECT_EQ(after.name, "Quarterly Review");
      EXPECT_EQ(after.summary, "- Budget approved");
      EXPECT_EQ(m.selectedSession()->name, "Quarterly Review");
    } else {
      // The event went out, yet the file is byte for byte the same.
      EXPECT_EQ(test::fileBytes(f.fileOf(s.id)), before);
    }
    const auto calls = f.service->calls();
    ASSERT_EQ(calls.back().operation, "all");
    // The level given to the accepted start; the refused one carried none.
    EXPECT_EQ(calls.back().level, Level::detailed);
  }
}

TEST(AiTasks, LevelsAndInstructionsReachTheService) {
  test::AiFixture f;
  auto s = f.withWords("Meeting", 60);
  f.store->updateSummaryPromptRefinement(s.id, "list actions");
  // The instruction must be in the copy that is selected, so the session is loaded again.
  s = *f.store->loadSession(s.id);
  auto& m = f.build();
  m.setSelectedSession(s);
  m.setSelectedDetailTab(SessionDetailTab::summary);

  // The tab's button: no level, the setting decides.
  m.summaryTab()->generateSummary();
  ASSERT_TRUE(f.settled());
  // The menu's Detailed.
  f.store->updateSummary(s.id, "");
  // The first run left a summary. It is emptied in the store and the session selected afresh, so
  // the second run starts without one.
  m.setSelectedSession(f.store->loadSession(s.id));
  m.sessionMenu()->build();
  m.sessionMenu()->trigger("summary:detailed");
  ASSERT_TRUE(f.settled());

  const auto calls = f.service->calls();
  std::vector<test::FakeGeneration::Call> summaries;
  // The log also holds the availability checks, so the summary calls are picked out before they
  // are counted.
  for (const auto& c : calls)
    if (c.operation == "summary") summaries.push_back(c);
  ASSERT_EQ(summaries.size(), 2u);
  // No level reaches the service as an empty value, so it can be told apart from a level that was
  // chosen.
  EXPECT_EQ(summaries[0].level, std::nullopt);
  EXPECT_EQ(summaries[1].level, Level::detailed);
  EXPECT_EQ(summaries[0].refinement, "list actions");
  EXPECT_EQ(summaries[0].transcript, s.fullTranscript());
}

TEST(AiTasks, TwoQuickPressesMakeOneCallAndTheLabelFollowsTheTask) {
  test::AiFixture f;
  const auto s = f.withWords("Meeting", 50);
  auto& m = f.build();
  m.setSelectedSession(s);
  auto& tab = *m.summaryTab();
  // Held so that the first task is certain to be running when the second press comes; otherwise it
  // might have ended and the second would rightly start another.
  f.service->hold();
  tab.generateSummary();
  tab.generateSummary();
  // Once this returns the task is inside the service, and it cannot end before release().
  ASSERT_TRUE(f.service->waitForGenerations(1));
  f.queue.runPending();
  EXPECT_TRUE(tab.isGeneratingSummary());
  f.service->release();
  ASSERT_TRUE(f.settled());
  EXPECT_FALSE(tab.isGeneratingSummary());
  // Counted after everything has ended, so a second press that was merely queued would show up
  // here.
  EXPECT_EQ(f.service->generations(), 1u);
  EXPECT_EQ(tab.section(), "summary");
}

// ---- what a finishing task may change

TEST(AiTasks, AFinishingTaskNeverChangesTheSelection) {
  test::AiFixture f;
  const auto a = f.withWords("A", 60);
  const auto b = f.withWords("B", 60);
  auto& m = f.build();

  // Back before the answer: A gets its title, the browser stays.
  m.setSelectedSession(a);
  // Held before the start, so the selection can be cleared while the answer is outstanding.
  f.service->hold();
  m.aiTasks()->start(AiTask::title, a);
  ASSERT_TRUE(f.service->waitForGenerations(1));
  m.clearSelectedSession();
  f.service->release();
  ASSERT_TRUE(f.settled());
  // The result goes to the session the task was started for, whatever is selected when it arrives.
  EXPECT_EQ(f.store->loadSession(a.id)->name, "Quarterly Review");
  EXPECT_FALSE(m.selectedSession().has_value());
  EXPECT_EQ(m.content(), MiddleContent::browser);

  // Another session selected meanwhile stays selected, its copy untouched.
  m.setSelectedSession(a);
  f.service->hold();
  m.aiTasks()->start(AiTask::summary, a);
  // Two, because the title task above already counts as one.
  ASSERT_TRUE(f.service->waitForGenerations(2));
  m.setSelectedSession(b);
  // An open, unsaved edit in B is what a careless refresh would wipe out, so it is set up before
  // A's answer arrives.
  m.setEditingSessionName(true);
  m.setEditedSessionName("B edited");
  f.service->release();
  ASSERT_TRUE(f.settled());
  ASSERT_TRUE(m.selectedSession());
  EXPECT_EQ(m.selectedSession()->id, b.id);
  EXPECT_TRUE(m.isEditingSessionName()) << "B's unsaved edit stays";
  EXPECT_EQ(m.editedSessionName(), "B edited");
  // A's summary was stored even though B was on display.
  EXPECT_EQ(f.store->loadSession(a.id)->summary, "- Budget approved");
}

TEST(AiTasks, AUserEditMadeMeanwhileIsKept) {
  test::AiFixture f;
  const auto a = f.withWords("A", 60);
  auto& m = f.build();
  m.setSelectedSession(a);

  // Renamed while its title is generated: the user's name stays.
  f.service->hold();
  m.aiTasks()->start(AiTask::title, a);
  ASSERT_TRUE(f.service->waitForGenerations(1));
  m.setEditingSessionName(true);
  m.setEditedSessionName("Board");
  // Saves "Board" to the store while the title task is held, so the stored name no longer matches
  // the one the task started from.
  m.detail()->saveSessionName();
  // Opened before release(), because the line is written when the task ends.
  base::LogCapture logs;
  f.service->release();
  ASSERT_TRUE(f.settled());
  // The fake answered "Quarterly Review"; the name typed meanwhile wins and the generated one is
  // dropped.
  EXPECT_EQ(f.store->loadSession(a.id)->name, "Board");
  EXPECT_EQ(logs.countContaining("Kept the user's title for session " + a.id.toString()), 1u);

  // A tag removed from all sessions while tags are generated: not brought back.
  f.store->updateTags(a.id, {"old"});
  f.service->hold();
  m.aiTasks()->start(AiTask::tags, a);
  ASSERT_TRUE(f.service->waitForGenerations(2));
  // Deletion takes two steps, the request naming the tag and then the call that carries it out,
  // both while the tags are being generated.
  m.browser()->requestTagDeletion("old");
  m.browser()->deleteTagFromAllSessions();
  f.service->release();
  ASSERT_TRUE(f.settled());
  // The fake answered "budget", so an empty set means that the whole generated result was dropped,
  // not just the removed tag.
  EXPECT_TRUE(f.store->loadSession(a.id)->tags.empty());

  // Another writer's summary meanwhile does not block the task's.
  f.service->hold();
  m.aiTasks()->start(AiTask::summary, a);
  ASSERT_TRUE(f.service->waitForGenerations(3));
  f.store->updateSummary(a.id, "written by the post-processor");
  f.service->release();
  ASSERT_TRUE(f.settled());
  // Unlike the name and the tags, the summary is taken from whoever writes last, which here is the
  // task.
  EXPECT_EQ(f.store->loadSession(a.id)->summary, "- Budget approved");
}

TEST(AiTasks, FlagsArePerKindNotPerSession) {
  test::AiFixture f;
  const auto a = f.withWords("A", 60);
  const auto b = f.withWords("B", 60);
  auto& m = f.build();
  f.service->hold();
  EXPECT_TRUE(m.aiTasks()->start(AiTask::title, a));
  // Refused for B although only A's title is being generated: the flag does not look at the
  // session.
  EXPECT_FALSE(m.aiTasks()->start(AiTask::title, b));
  // Another kind has its own flag, so it runs beside the title task, even for another session.
  EXPECT_TRUE(m.aiTasks()->start(AiTask::tags, b));
  f.service->release();
  ASSERT_TRUE(f.settled());
  // The refused start was dropped, not queued: two generations ran, the title for A and the tags
  // for B.
  EXPECT_EQ(f.service->generations(), 2u);
}

}  // namespace
}  // namespace mirel::ui::popover
