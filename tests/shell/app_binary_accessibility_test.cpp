// Every interactive control of every view and window, as a screen reader
// finds it over AT-SPI: each has a role and a name. The built binary under
// the desktop fixtures is walked through its views by the names it gives:
// the popover's browser in both modes, the audio-source menu, a session's
// two tabs with their editors, its actions menu and the delete
// confirmation, a speaker's menu with the speaker and voice-profile sheets,
// the "+" sheet with its audio file chooser, the live panel while and after
// recording, the nine tabs of the settings window with the licences window,
// the Models tab's sheet with its folder chooser and the Voices tab's sheet,
// and an alert; in each, the controls with no name are listed. Under
// openbox, the popover's menus open on their first click, and the
// audio-source menu checks the current source with every entry on screen.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "app_binary_support.h"
#include "openbox_session.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Audio only, nothing to load: Record starts at once.
const nlohmann::json kSettings = {{"selectedModel", "none"},
                                  {"llmEnabled", true},
                                  {"llmProvider", "builtin"},
                                  {"sessionRetentionDays", 30},
                                  {"audioSource", "microphone"},
                                  {"saveSessionAudio", true},
                                  {"speakerDetectionEnabled", false},
                                  {"silenceGateEnabled", false},
                                  {"autoGenerateTitle", false},
                                  {"autoGenerateSummary", false},
                                  {"autoGenerateTags", false},
                                  {"autoGenerateSentiment", false}};

std::string listed(const std::vector<AccessibleControl>& controls) {
  std::ostringstream out;
  for (const auto& c : controls)
    out << "  " << c.window << " | " << c.role << " \"" << c.name << "\"" << (c.checked ? " (checked)" : "") << " at "
        << c.x << "," << c.y << " " << c.w << "x" << c.h << "\n";
  return out.str();
}

// The named control showing in the window titled `title`, once it shows.
std::optional<AccessibleControl> controlNamed(const std::string& title, const std::string& name,
                                              std::chrono::milliseconds within = 10s) {
  std::optional<AccessibleControl> found;
  eventually([&] {
    for (const auto& c : accessibleControls(title))
      if (c.name == name) return (found = c).has_value();
    return false;
  }, within);
  return found;
}

class AppBinaryAccessibility : public BinaryAppTest {
 protected:
  // The controls showing in the window titled `title` once `ready` (a name,
  // of the role `readyRole` when given) shows among them; each unnamed one
  // is reported under `view`.
  void expectNamed(const std::string& view, const std::string& title, const std::string& ready,
                   const std::string& readyRole = {}) {
    std::vector<AccessibleControl> controls;
    const bool shown = eventually([&] {
      controls = accessibleControls(title);
      for (const auto& c : controls)
        if (c.name == ready && (readyRole.empty() || c.role == readyRole)) return true;
      return false;
    }, 20s);
    ASSERT_TRUE(shown) << view << ": \"" << ready << "\" never showed; showing:\n" << listed(controls);
    std::size_t unnamed = 0;
    for (const auto& c : controls) {
      EXPECT_FALSE(c.role.empty()) << view;
      if (c.name.empty()) ++unnamed;
      // A label's "&&" draws one ampersand; the name must say one too.
      EXPECT_EQ(c.name.find("&&"), std::string::npos) << view << ": \"" << c.name << "\"";
    }
    EXPECT_EQ(unnamed, 0u) << view << ": controls without a name among\n" << listed(controls);
    seen_.push_back(view);
  }
  // Clicks `name` in `window` until `ready` (of `readyRole` when given)
  // shows in the window titled `title`. A click that shows nothing in 5 s is
  // said on the output and made again, twice at most.
  static bool open(const std::string& name, const Window& window, const std::string& title, const std::string& ready,
                   const std::string& readyRole = {}) {
    const auto shows = [&] {
      for (const auto& c : accessibleControls(title))
        if (c.name == ready && (readyRole.empty() || c.role == readyRole)) return true;
      return false;
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (!clickNamed(name, window)) return shows();
      if (eventually(shows, 5s)) return true;
      std::printf("a click on \"%s\" showed no \"%s\" in 5 s (attempt %d)\n", name.c_str(), ready.c_str(), attempt);
    }
    return false;
  }
  // Clicks `name` in `window`, turning the wheel over the window's middle
  // until it shows there.
  static bool scrollToAndClick(const std::string& name, const Window& window) {
    for (int turn = 0; turn < 40; ++turn) {
      if (clickNamed(name, window, 500ms)) return true;
      runCommand("xdotool mousemove " + std::to_string(window.x + window.w / 2) + " " +
                 std::to_string(window.y + window.h / 2) + " click 5");
    }
    return false;
  }
  void escape() {
    runCommand("xdotool key Escape");
    std::this_thread::sleep_for(300ms);
  }

  std::vector<std::string> seen_;
};

TEST_F(AppBinaryAccessibility, EveryControlInEveryViewAndWindowHasANameAndARole) {
  // "Planning": both tabs and the chips show. "Standup": two speakers with
  // audio, so a speaker's menu offers a voice profile.
  storeSession(home_.dataHome(), {.name = "Planning", .tags = {"budget"}});
  storeSession(home_.dataHome(), {.name = "Standup", .words = 12, .turns = {0, 1, 0}, .withAudioAndVoices = true});
  ASSERT_NO_FATAL_FAILURE(launch(kSettings));
  Window& popover = *popover_;

  // The browser, in its list and then its calendar.
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session list", "Mirel", "Record"));
  ASSERT_TRUE(open("Calendar", popover, "Mirel", "Previous Month")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the calendar", "Mirel", "Previous Month"));
  ASSERT_TRUE(clickNamed("List", popover));

  // The audio-source menu.
  ASSERT_TRUE(open("Audio Source: Microphone", popover, "Mirel", "System Audio")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the audio-source menu", "Mirel", "System Audio"));
  escape();

  // A session: its transcript and the transcript's editor.
  ASSERT_TRUE(open("Planning", popover, "Mirel", "AI Summary")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session's transcript", "Mirel", "AI Summary"));
  ASSERT_TRUE(open("Edit Transcript", popover, "Mirel", "Save")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the transcript editor", "Mirel", "Save"));
  ASSERT_TRUE(open("Cancel", popover, "Mirel", "Edit Transcript")) << accessibleTexts();
  // Its summary tab and the summary instructions' editor.
  ASSERT_TRUE(open("AI Summary", popover, "Mirel", "Generate Summary")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session's summary", "Mirel", "Generate Summary"));
  ASSERT_TRUE(open("Summary Instructions", popover, "Mirel", "Summary Instructions", "text")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the summary instructions editor", "Mirel", "Summary Instructions", "text"));
  // Its actions menu and the delete confirmation.
  ASSERT_TRUE(open("Session Actions", popover, "Mirel", "Copy Transcript")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session's actions menu", "Mirel", "Copy Transcript"));
  // The name editor its "Rename..." opens.
  ASSERT_TRUE(open("Rename...", popover, "Mirel", "Session Name")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session's name editor", "Mirel", "Session Name"));
  ASSERT_TRUE(clickNamed("Save", popover)) << accessibleTexts("Mirel");
  ASSERT_TRUE(eventually([] {
    for (const auto& c : accessibleControls("Mirel"))
      if (c.name == "Session Name") return false;
    return true;
  })) << accessibleTexts();
  ASSERT_TRUE(open("Session Actions", popover, "Mirel", "Copy Transcript")) << accessibleTexts();
  ASSERT_TRUE(open("Delete", popover, "Mirel", "Cancel")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the delete confirmation", "Mirel", "Cancel"));
  ASSERT_TRUE(open("Cancel", popover, "Mirel", "Back")) << accessibleTexts();
  ASSERT_TRUE(open("Back", popover, "Mirel", "Create new session manually")) << accessibleTexts();

  // A speaker's menu, and the two sheets it opens.
  ASSERT_TRUE(clickNamed("Standup", popover)) << accessibleTexts("Mirel");
  ASSERT_TRUE(open("[Speaker 1]", popover, "Mirel", "Create Voice Profile")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("a speaker's menu", "Mirel", "Create Voice Profile"));
  ASSERT_TRUE(clickNamed("Change Speaker", popover));
  ASSERT_TRUE(open("Custom Name\u2026", popover, "Mirel", "Speaker Name")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the speaker sheet", "Mirel", "Speaker Name"));
  ASSERT_TRUE(clickNamed("Cancel", popover));
  ASSERT_TRUE(clickNamed("[Speaker 1]", popover)) << accessibleTexts("Mirel");
  ASSERT_TRUE(open("Create Voice Profile", popover, "Mirel", "Create Profile")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the voice-profile sheet", "Mirel", "Create Profile"));
  ASSERT_TRUE(clickNamed("Cancel", popover));
  ASSERT_TRUE(clickNamed("Back", popover)) << accessibleTexts("Mirel");

  // The "+" sheet.
  ASSERT_TRUE(open("Create new session manually", popover, "Mirel", "Close")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the new-session sheet", "Mirel", "Close"));
  // Its audio file chooser: Qt's own dialog, as no portal answers.
  ASSERT_TRUE(clickNamed("Audio", popover));
  ASSERT_TRUE(open("Choose Audio File", popover, "Choose Audio File", "Open")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the audio file chooser", "Choose Audio File", "Open"));
  escape();
  ASSERT_TRUE(eventually([&] { return accessibleControls("Choose Audio File").empty(); }));
  ASSERT_TRUE(clickNamed("Close", popover));

  // The live panel while recording, and once the recording has stopped.
  ASSERT_TRUE(open("Record", popover, "Mirel", "Stop")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the live panel while recording", "Mirel", "Stop"));
  ASSERT_TRUE(open("Stop", popover, "Mirel", "Session Actions")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the live panel after the recording", "Mirel", "Session Actions"));
  ASSERT_TRUE(clickNamed("Back", popover)) << accessibleTexts("Mirel");

  // The settings window, tab by tab.
  ASSERT_TRUE(clickNamed("Settings", popover));
  std::optional<Window> settings;
  ASSERT_TRUE(eventually([&] { return (settings = findWindow("Settings", 620, 560)).has_value(); }, 20s))
      << readFile(log());
  std::this_thread::sleep_for(500ms);
  for (const char* tab : {"General", "Audio", "Models", "Voices", "Vocabulary", "Video", "Sessions", "Tags", "AI"}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(clickNamed(tab, *settings)) << accessibleTexts("Settings");
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(expectNamed(std::string("the settings window's ") + tab + " tab", "Settings", tab));
  }
  // The Models tab's notices, its licences window and its sheet.
  ASSERT_TRUE(clickNamed("Models", *settings));
  ASSERT_TRUE(open("Software Licenses & Notices", *settings, "Settings", "View Model Licenses & Notices\u2026"))
      << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the software notices", "Settings", "View Model Licenses & Notices\u2026"));
  ASSERT_TRUE(clickNamed("View Model Licenses & Notices\u2026", *settings)) << accessibleTexts("Settings");
  std::optional<Window> licences;
  ASSERT_TRUE(eventually([&] { return (licences = findWindow("Model Licenses & Notices", 920, 660)).has_value(); }))
      << runCommand("xwininfo -root -tree");
  ASSERT_NO_FATAL_FAILURE(expectNamed("the licences window", "Model Licenses & Notices", "Done"));
  ASSERT_TRUE(clickNamed("Done", *licences));
  ASSERT_TRUE(eventually([&] { return !findWindow("Model Licenses & Notices", 920, 660); }));
  ASSERT_TRUE(clickNamed("Software Licenses & Notices", *settings));
  ASSERT_TRUE(scrollToAndClick("Add Custom Model", *settings)) << accessibleTexts("Settings");
  ASSERT_NO_FATAL_FAILURE(expectNamed("the custom-model sheet", "Settings", "Display Name"));
  // Its folder chooser: Qt Quick's own dialog, inside the settings window.
  ASSERT_TRUE(clickNamed("Local Folder", *settings));
  ASSERT_TRUE(open("Browse...", *settings, "Settings", "Parent Folder")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the folder chooser", "Settings", "Parent Folder"));
  escape();
  escape();
  // The Voices tab's sheet.
  ASSERT_TRUE(clickNamed("Voices", *settings));
  ASSERT_TRUE(open("Add Voice Profile", *settings, "Settings", "Start Recording")) << accessibleTexts();
  ASSERT_NO_FATAL_FAILURE(expectNamed("the voice-profile recorder", "Settings", "Start Recording"));
  escape();

  std::ostringstream all;
  for (const auto& view : seen_) all << "  " << view << "\n";
  EXPECT_EQ(seen_.size(), 31u) << all.str();
}

// An alert (a message box of its own): the model that is to load is not on
// disk and the hub is offline.
TEST_F(AppBinaryAccessibility, EveryControlOfAnAlertHasANameAndARole) {
  ASSERT_NO_FATAL_FAILURE(launch(nlohmann::json::object()));
  ASSERT_TRUE(eventually([&] { return logged("Alert shown: Failed to Load Model"); }, 60s)) << readFile(log());
  ASSERT_NO_FATAL_FAILURE(expectNamed("the alert", "Mirel", "Retry"));
}

// Under openbox, the desktop the popover was tried on: each session's "..."
// opens its menu on the first click, and the audio-source menu checks the
// current source, lies inside the popover and the screen with its last entry
// showing, and follows a choice.
TEST_F(AppBinaryAccessibility, MenusOpenOnTheFirstClickAndTheSourceMenuChecksTheCurrentSourceOnScreen) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  storeSession(home_.dataHome(), {.name = "Planning"});
  ASSERT_NO_FATAL_FAILURE(launch(kSettings));
  Window& popover = *popover_;
  int screenW = 0, screenH = 0;
  ASSERT_EQ(std::sscanf(runCommand("xdpyinfo | awk '/dimensions:/ {print $2}'").c_str(), "%dx%d", &screenW, &screenH),
            2);

  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(clickNamed("Planning", popover)) << accessibleTexts("Mirel");
    const auto actions = controlNamed("Mirel", "Session Actions");
    ASSERT_TRUE(actions) << listed(accessibleControls("Mirel"));
    // One click, where the screen reader says the button is.
    runCommand("xdotool mousemove " + std::to_string(actions->x + actions->w / 2) + " " +
               std::to_string(actions->y + actions->h / 2) + " click 1");
    EXPECT_TRUE(controlNamed("Mirel", "Copy Transcript", 3s)) << "the first click opened no menu:\n"
                                                               << listed(accessibleControls("Mirel"));
    escape();
    ASSERT_TRUE(clickNamed("Back", popover)) << accessibleTexts("Mirel");
  }

  const char* sources[] = {"Microphone", "System Audio", "System Audio + Microphone"};
  for (const char* current : {"Microphone", "System Audio + Microphone", "System Audio", "Microphone"}) {
    SCOPED_TRACE(current);
    const auto button = controlNamed("Mirel", std::string("Audio Source: ") + current);
    ASSERT_TRUE(button) << listed(accessibleControls("Mirel"));
    runCommand("xdotool mousemove " + std::to_string(button->x + button->w / 2) + " " +
               std::to_string(button->y + button->h / 2) + " click 1");
    ASSERT_TRUE(controlNamed("Mirel", sources[2], 3s)) << "the first click opened no menu:\n"
                                                       << listed(accessibleControls("Mirel"));
    const auto controls = accessibleControls("Mirel");
    int entries = 0;
    for (const auto& c : controls) {
      if (c.role.find("menu item") == std::string::npos) continue;
      ++entries;
      EXPECT_EQ(c.checked, c.name == current) << c.name << "\n" << listed(controls);
      EXPECT_TRUE(c.x >= popover.x && c.y >= popover.y && c.x + c.w <= popover.x + popover.w &&
                  c.y + c.h <= popover.y + popover.h)
          << c.name << " outside the popover\n" << listed(controls);
      EXPECT_TRUE(c.x >= 0 && c.y >= 0 && c.x + c.w <= screenW && c.y + c.h <= screenH)
          << c.name << " off the screen\n" << listed(controls);
    }
    EXPECT_EQ(entries, 3) << listed(controls);
    escape();
    // The next one in the list, chosen with a click on its entry.
    const char* next = std::string(current) == "Microphone" ? "System Audio + Microphone"
                       : std::string(current) == "System Audio + Microphone" ? "System Audio"
                                                                              : "Microphone";
    runCommand("xdotool mousemove " + std::to_string(button->x + button->w / 2) + " " +
               std::to_string(button->y + button->h / 2) + " click 1");
    const auto entry = controlNamed("Mirel", next, 3s);
    ASSERT_TRUE(entry) << listed(accessibleControls("Mirel"));
    runCommand("xdotool mousemove " + std::to_string(entry->x + entry->w / 2) + " " +
               std::to_string(entry->y + entry->h / 2) + " click 1");
    EXPECT_TRUE(controlNamed("Mirel", std::string("Audio Source: ") + next)) << listed(accessibleControls("Mirel"));
  }
}

}  // namespace
}  // namespace mirel::test
