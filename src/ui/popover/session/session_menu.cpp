/*
 * Turns the facts about one session into a menu table and words the warning shown before a
 * transcription is repeated. With a session, buildSessionMenu adds its items in a fixed order and
 * marks those that do not apply as hidden instead of leaving them out; without one it returns a
 * short list of copy, divider and delete. The AI items share one visibility test, while their
 * enabled state follows the generation flags. retranscriptionWarning is independent of the menu
 * and reads only the session's edits and results.
 */
#include "ui/popover/session/session_menu.h"

namespace mirel::ui::popover {

namespace {

using Item = SessionMenuItem;
using Kind = SessionMenuItem::Kind;
using ProcessingState = session::Session::ProcessingState;

Item button(std::string action, std::string label, std::string symbol = {}) {
  Item item;
  item.action = std::move(action);
  item.label = std::move(label);
  item.symbol = std::move(symbol);
  return item;
}

Item divider(bool shown = true) {
  Item item;
  item.kind = Kind::divider;
  item.shown = shown;
  return item;
}

// The prefix names the generation: "summary" gives the actions "summary:basic" and
// "summary:detailed", while the submenu's own action stays empty.
Item levels(std::string label, std::string symbol, const std::string& prefix) {
  Item item;
  item.kind = Kind::submenu;
  item.label = std::move(label);
  item.symbol = std::move(symbol);
  item.submenu = {button(prefix + ":basic", "Basic", "text.alignleft"),
                  button(prefix + ":detailed", "Detailed", "text.justify.leading")};
  return item;
}

// Replaces a whole submenu while its work runs: a plain disabled button with no action and no
// levels to choose from.
Item busy(std::string label) {
  Item item = button({}, std::move(label), "hourglass");
  item.enabled = false;
  return item;
}

}  // namespace

std::vector<SessionMenuItem> buildSessionMenu(const SessionMenuFacts& f) {
  std::vector<Item> items;
  items.push_back(button("copy", "Copy Transcript"));
  if (!f.session) {
    items.push_back(divider());
    Item del = button("delete", "Delete");
    del.destructive = true;
    items.push_back(std::move(del));
    return items;
  }
  const session::Session& s = *f.session;

  Item video = f.video == SessionMenuFacts::Video::folder ? button("openVideosFolder", "Open Videos Folder")
                                                           : button("openVideo", "Open Video");
  video.shown = f.video != SessionMenuFacts::Video::none;
  items.push_back(std::move(video));
  Item shots = button("openScreenshots", "Open Screenshots Folder");
  shots.shown = f.screenshots;
  items.push_back(std::move(shots));
  items.push_back(button("rename", "Rename..."));

  Item transcribe;
  transcribe.kind = Kind::submenu;
  transcribe.label = "Transcribe...";
  transcribe.symbol = "waveform.and.magnifyingglass";
  for (const auto& model : f.models) {
    Item entry = button("transcribe:" + model.id, model.name);
    // Marks the model the session was last given by id, not by name; if that id is not among the
    // models, no entry is checked.
    entry.checked = s.transcriptionModel == model.id;
    if (entry.checked) entry.symbol = "checkmark";
    transcribe.submenu.push_back(std::move(entry));
  }
  // A running retranscription hides this item in the stored session's menu but leaves it visible
  // in the live one, where the next line disables it. A session without an audio file, one still
  // processing, or an empty model list hides it in both.
  transcribe.shown = s.audioFilePath.has_value() && s.processingState != ProcessingState::processing &&
                     !f.models.empty() && (f.live || !f.anyRetranscription);
  transcribe.enabled = !(f.live && f.anyRetranscription);
  items.push_back(std::move(transcribe));

  // One test for the divider and all five AI items, so they appear and vanish together: 49 words
  // hide them, 50 show them.
  const bool ai = f.llmEnabled && s.wordCount() >= kMinimumAiWords;
  items.push_back(divider(ai));

  Item all = f.generatingAll ? busy("Generating All...") : levels("Generate All", "sparkles", "generateAll");
  all.shown = ai;
  items.push_back(std::move(all));

  Item title = f.generatingTitle ? button("title", "Generating Title...", "hourglass")
                                 : button("title", "Generate Title", "textformat");
  title.shown = ai;
  title.enabled = !f.generatingTitle && !f.generatingAll;
  items.push_back(std::move(title));

  // An empty summary counts as none, so the label stays "Generate Summary" until there is text to
  // replace.
  const bool hasSummary = s.summary && !s.summary->empty();
  Item summary = f.generatingSummary
                     ? busy("Generating Summary...")
                     : levels(hasSummary ? "Regenerate Summary" : "Generate Summary", "text.alignleft", "summary");
  summary.shown = ai;
  // busy() has already disabled the item. Assigning without this test would enable it again
  // whenever a summary is being made on its own, with generatingAll false.
  if (!f.generatingSummary) summary.enabled = !f.generatingAll;
  items.push_back(std::move(summary));

  Item tags = f.generatingTags ? button("tags", "Generating Tags...", "hourglass")
                               : button("tags", s.tags.empty() ? "Generate Tags" : "Regenerate Tags", "tag");
  tags.shown = ai;
  // Unlike busy(), this button keeps its action while the work runs, so its own flag has to
  // disable it as well as generatingAll.
  tags.enabled = !f.generatingTags && !f.generatingAll;
  items.push_back(std::move(tags));

  Item sentiment =
      f.generatingSentiment
          ? button("sentiment", "Analyzing Sentiment...", "hourglass")
          : button("sentiment", s.speakerSentiments.empty() ? "Analyze Sentiment" : "Regenerate Sentiment",
                   "face.smiling");
  sentiment.shown = ai;
  sentiment.enabled = !f.generatingSentiment && !f.generatingAll;
  items.push_back(std::move(sentiment));

  items.push_back(divider());
  Item del = button("delete", "Delete");
  del.destructive = true;
  items.push_back(std::move(del));
  return items;
}

std::optional<std::string> retranscriptionWarning(const session::Session& s, const std::string& modelName,
                                                  bool llmEnabled) {
  using Edit = session::Session::UserEdit;
  if (s.userEdits.empty()) return std::nullopt;
  std::vector<std::string> replaced;
  if (s.userEdits.contains(Edit::transcript)) replaced.push_back("your corrections to the transcript");
  if (s.userEdits.contains(Edit::speakers)) replaced.push_back("the speaker names you gave");
  if (s.userEdits.contains(Edit::tags)) replaced.push_back("your changes to the tags");
  // Reached when there are edits but none of the three above, such as a changed name alone; the
  // sentence still needs something to replace.
  if (replaced.empty()) replaced.push_back("the transcript");
  std::string text = "Transcribing this session again with " + modelName + " replaces ";
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    // Three parts read "A, B and C": at i = 1 the test is 2 == 3, giving a comma, and at i = 2 it
    // is 3 == 3, giving "and". Two parts get only "and".
    if (i) text += i + 1 == replaced.size() ? " and " : ", ";
    text += replaced[i];
  }
  text += '.';
  const bool hasResults = (s.summary && !s.summary->empty()) || !s.tags.empty() || !s.speakerSentiments.empty();
  if (hasResults) {
    text += llmEnabled ? " The summary, tags and sentiment are cleared and made again."
                       : " The summary, tags and sentiment are cleared.";
  }
  if (s.userEdits.contains(Edit::name)) text += " Your title \u201c" + s.name + "\u201d is kept.";
  return text;
}

}  // namespace mirel::ui::popover
