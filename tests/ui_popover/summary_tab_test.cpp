// The AI Summary tab's view model over the real store: its sections by AI
// flag, summary and length, and the Summary Instructions editor.
#include <gtest/gtest.h>

#include "ai_fixture.h"
#include "ui/popover/session/summary_tab_view_model.h"

namespace mirel::ui::popover {
namespace {

// Each row gets its own fixture and session, so no row sees another's state. Together the rows fix
// how the section is chosen: a non-empty summary wins even with AI off, and without one the AI
// flag decides between the notice and the placeholder. Speaker sentiments show on their own and do
// not change the section.
TEST(SummaryTab, SectionsTable) {
  struct Case {
    const char* name;
    bool llm;
    int words;
    std::optional<std::string> summary;
    bool sentiments;
    const char* section;
    // The limit is 50 words: 49 is too short and 50 is not. The last row has 10 words and still
    // reads too short although the tab shows its summary, so the flag does not depend on the
    // section.
    bool instructions, tooShort;
  };
  const std::vector<Case> cases = {
      {"AI off, no summary", false, 60, std::nullopt, false, "disabled", false, false},
      {"AI off, a summary", false, 60, "Notes", false, "summary", false, false},
      {"AI off, sentiments show", false, 60, std::nullopt, true, "disabled", false, false},
      {"AI on, 49 words", true, 49, std::nullopt, false, "placeholder", true, true},
      {"AI on, 50 words", true, 50, std::nullopt, false, "placeholder", true, false},
      {"AI on, empty summary is none", true, 50, "", false, "placeholder", true, false},
      {"AI on, a summary", true, 10, "Notes", true, "summary", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AiFixture f(c.llm);
    auto s = f.withWords("S", c.words);
    if (c.summary) f.store->updateSummary(s.id, *c.summary);
    if (c.sentiments) f.store->updateSpeakerSentiments(s.id, {{"Speaker 1", "positive"}});
    auto& m = f.build();
    // The copy in s predates the updates above, which go to the store by id, so the session is
    // read again before it is selected.
    m.setSelectedSession(f.store->loadSession(s.id));
    const auto& tab = *m.summaryTab();
    EXPECT_EQ(tab.section(), c.section);
    EXPECT_EQ(tab.showsInstructions(), c.instructions);
    EXPECT_EQ(tab.isTooShort(), c.tooShort);
    EXPECT_EQ(tab.showsSentiments(), c.sentiments);
  }
  EXPECT_EQ(SummaryTabViewModel::tooShortText(), "Transcript too short (minimum 50 words)");
}

TEST(SummaryTab, EnableInSettingsOpensTheAiTab) {
  test::AiFixture f(false);
  int opens = 0;
  f.opener.setHook([&] { ++opens; });
  auto& m = f.build();
  m.setSelectedSession(f.withWords("S", 60));
  m.summaryTab()->openAISettings();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(f.opener.pendingTab(), "ai");
}

TEST(SummaryTab, InstructionsEditor) {
  test::AiFixture f;
  const auto a = f.withWords("A", 60);
  auto b = f.withWords("B", 60);
  f.store->updateSummaryPromptRefinement(b.id, "only decisions");
  // The b returned by withWords predates its stored instructions; the fresh copy carries them.
  b = *f.store->loadSession(b.id);
  auto& m = f.build();
  m.setSelectedSession(a);
  auto& tab = *m.summaryTab();
  tab.loadInstructions();
  tab.setInstructionsExpanded(true);

  // Nothing stored, nothing typed.
  EXPECT_EQ(tab.instructionsText(), "");
  EXPECT_FALSE(tab.showsSave());
  EXPECT_FALSE(tab.showsClear());
  EXPECT_FALSE(tab.showsCheckMark());

  // Spaces only: Save (differs), no Clear.
  tab.setInstructionsText("   ");
  EXPECT_TRUE(tab.showsSave());
  EXPECT_FALSE(tab.showsClear());

  // Saved trimmed; the editor keeps what was typed, so Save stays.
  tab.setInstructionsText("  list actions  ");
  EXPECT_TRUE(tab.showsClear());
  tab.saveInstructions();
  EXPECT_EQ(f.store->loadSession(a.id)->summaryPromptRefinement, "list actions");
  EXPECT_TRUE(tab.showsCheckMark());
  EXPECT_TRUE(tab.showsSave());
  EXPECT_TRUE(tab.isInstructionsExpanded()) << "the group stays open";

  // "   " saved clears the stored value.
  tab.setInstructionsText("   ");
  tab.saveInstructions();
  EXPECT_EQ(f.store->loadSession(a.id)->summaryPromptRefinement, std::nullopt);
  // The check mark follows the stored value: it came on when "list actions" was saved and goes off
  // here.
  EXPECT_FALSE(tab.showsCheckMark());

  // Clear empties the editor and the stored value.
  tab.setInstructionsText("x");
  tab.saveInstructions();
  tab.clearInstructions();
  EXPECT_EQ(tab.instructionsText(), "");
  EXPECT_EQ(f.store->loadSession(a.id)->summaryPromptRefinement, std::nullopt);

  // Another session: its instructions, the group closed.
  tab.setInstructionsText("unsaved");
  m.setSelectedSession(b);
  // Selecting B is enough to replace the text typed for A; no loadInstructions() call is needed.
  // The same tab reference is still in use, so the tab's view model has to outlive a change of
  // selection.
  EXPECT_EQ(tab.instructionsText(), "only decisions");
  EXPECT_FALSE(tab.isInstructionsExpanded());
  EXPECT_TRUE(tab.showsCheckMark());
  EXPECT_FALSE(tab.showsSave());
}

}  // namespace
}  // namespace mirel::ui::popover
