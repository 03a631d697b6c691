// The built binary transcribing again a session the user renamed and
// corrected, with Whisper tiny.en's real weights: choosing the model under
// Transcribe... asks first and says what goes; Cancel leaves the session file
// byte for byte; Transcribe replaces the transcript and keeps the user's
// title. Controls are found over the accessibility bus and clicked with
// xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "app_window_support.h"
#include "base/event_bus.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session/session_store.h"
#include "session_files.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassage =
    "Good morning, everyone. Today we review the budget for next month. Please send your numbers to Maria by "
    "Friday afternoon.";
constexpr const char* kUserTitle = "Budget review with Maria";
constexpr const char* kCorrected =
    "Good morning everyone. Today we review the budget for next month. Please send your numbers to María by Friday.";

session::SessionStore::Dependencies storeIn(const fs::path& folder, base::EventBus& bus) {
  session::SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  deps.bus = &bus;
  return deps;
}

// 16 kHz mono floats into an AAC file, by the ffmpeg tool.
bool writeM4a(const std::vector<float>& samples, const fs::path& file) {
  const fs::path raw = file.string() + ".f32";
  {
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(raw.c_str(), "wb"), std::fclose);
    if (!out || std::fwrite(samples.data(), sizeof(float), samples.size(), out.get()) != samples.size()) return false;
  }
  runCommand("ffmpeg -v error -y -f f32le -ar 16000 -ac 1 -i '" + raw.string() + "' -c:a aac -b:a 64k '" +
             file.string() + "'");
  fs::remove(raw);
  return fs::file_size(file) > 0;
}

class AppBinaryRetranscribe : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    // The catalogue's "base", linked to the real tiny.en folder.
    const fs::path base = home_.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "base";
    fs::create_directories(base);
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
      fs::create_symlink(realTinyEnglishWhisper() / name, base / name);
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json",
              R"({"selectedModel": "base", "llmEnabled": false, "speakerDetectionEnabled": false})");

    // A recorded session with its audio, renamed and corrected by the user.
    fs::create_directories(sessions());
    base::EventBus bus;
    session::SessionStore store(storeIn(sessions(), bus));
    const auto s = store.createSession(std::nullopt, session::AudioSource::microphone);
    id_ = s.id;
    double t = 0;
    for (const char* text : {"Good morning everyone.", "Today we review the budget for next month.",
                             "Please send your numbers to Maria by Friday."}) {
      session::TranscriptSegment segment;
      segment.id = base::Uuid::random();
      segment.text = text;
      segment.startTime = t;
      segment.endTime = t += 3;
      store.appendSegment(s.id, segment);
    }
    store.stopRecording(s.id);
    const fs::path audio = sessions() / (s.id.toString() + ".m4a");
    std::vector<float> spoken;
    const std::vector<float> once = withSilence(0.5, speak(kPassage), 1.0);
    for (int k = 0; k < repeats_; ++k) spoken.insert(spoken.end(), once.begin(), once.end());
    ASSERT_TRUE(writeM4a(spoken, audio));
    store.attachAudio(s.id, audio.string());
    store.updateProcessingState(s.id, session::Session::ProcessingState::completed);
    store.renameSession(s.id, kUserTitle);
    store.updateTranscript(s.id, kCorrected);
    ASSERT_EQ(store.loadSession(s.id)->segments.size(), 3u) << "the correction stays in its segment";

    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log());
  }
  void TearDown() override {
    if (app_) app_->stop();
  }
  fs::path log() const { return home_.root() / "app.log"; }
  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }
  fs::path sessionFile() const { return sessions() / (id_.toString() + ".json.gz"); }

  // The centre of a showing control a screen reader knows by `name`, in
  // screen coordinates.
  static std::vector<std::pair<int, int>> placesOf(const std::string& name) {
    std::vector<std::pair<int, int>> places;
    std::istringstream lines(runCommand("/usr/bin/python3 " MIREL_ACCESSIBLE_PLACE " '" + name + "' 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
      int x = 0, y = 0, w = 0, h = 0;
      if (std::sscanf(line.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4) places.emplace_back(x + w / 2, y + h / 2);
    }
    return places;
  }
  static std::optional<std::pair<int, int>> placeOf(const std::string& name) {
    const auto places = placesOf(name);
    return places.empty() ? std::nullopt : std::optional(places.front());
  }
  static void clickAt(std::pair<int, int> at) {
    runCommand("xdotool mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) + " click 1");
  }
  // Clicks the control once it shows.
  static bool click(const std::string& name, std::chrono::milliseconds within = 10s) {
    std::optional<std::pair<int, int>> at;
    if (!eventually([&] { return (at = placeOf(name)).has_value(); }, within)) return false;
    clickAt(*at);
    return true;
  }
  static std::string texts() { return runCommand("/usr/bin/python3 " MIREL_ACCESSIBLE_TEXTS " 2>/dev/null"); }

  // From the popover to the question: the session, its actions menu, the model.
  void chooseTheModel() {
    ASSERT_TRUE(eventually([&] {
      if (!placeOf("Session Actions")) {
        // Today's session is the first row of the list, under the hint line,
        // the search field and the day header.
        clickAt({popover_->x + 250, popover_->y + 175});
        return false;
      }
      // The model picker in the header carries the same name as the entry.
      const auto picker = placesOf("Whisper Base");
      if (!click("Session Actions", 2s) || !click("Transcribe...", 3s)) return false;
      std::optional<std::pair<int, int>> entry;
      eventually([&] {
        for (const auto& at : placesOf("Whisper Base"))
          if (std::find(picker.begin(), picker.end(), at) == picker.end()) entry = at;
        return entry.has_value();
      }, 3s);
      if (!entry) return false;
      clickAt(*entry);
      return true;
    }, 60s)) << texts() << "\n" << readFile(log());
  }

  // How many times the passage is said in the session's audio.
  int repeats_ = 1;
  IsolatedHome home_;
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  base::Uuid id_;
  std::unique_ptr<ChildProcess> app_;
  std::optional<Window> popover_;
};

TEST_F(AppBinaryRetranscribe, AsksFirstCancelKeepsEveryByteAndTheUsersTitleStays) {
  ASSERT_TRUE(eventually([&] { return (popover_ = findWindow("Mirel", 500, 500)).has_value(); }, 30s))
      << readFile(log());
  std::this_thread::sleep_for(500ms);  // the first frame
  const std::string before = readFile(sessionFile());
  ASSERT_FALSE(before.empty());

  ASSERT_NO_FATAL_FAILURE(chooseTheModel());
  std::string said;
  ASSERT_TRUE(eventually([&] { return (said = texts()).find("Transcribe Again?") != std::string::npos; }, 10s))
      << said;
  EXPECT_NE(said.find("Transcribing this session again with Whisper Base replaces your corrections to the "
                      "transcript. Your title \u201c" +
                      std::string(kUserTitle) + "\u201d is kept."),
            std::string::npos)
      << said;
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    runCommand("import -window " + popover_->id + " " + (fs::path(keep) / "binary-retranscribe-question.png").string() +
               " 2>/dev/null");
  }
  ASSERT_TRUE(click("Cancel"));
  EXPECT_TRUE(eventually([&] { return texts().find("Transcribe Again?") == std::string::npos; }, 5s));
  std::this_thread::sleep_for(1s);  // anything a wrong Cancel would start has had time to write
  EXPECT_EQ(readFile(sessionFile()), before) << "Cancel changed the session file\n" << readFile(log());
  EXPECT_EQ(readFile(log()).find("Starting transcription"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(chooseTheModel());
  ASSERT_TRUE(eventually([&] { return texts().find("Transcribe Again?") != std::string::npos; }, 10s));
  ASSERT_TRUE(click("Transcribe"));

  std::optional<session::Session> done;
  ASSERT_TRUE(eventually([&] {
    done = readSession(sessions(), id_);
    return done && done->processingState == session::Session::ProcessingState::completed &&
           done->transcriptionModel == "base";
  }, 120s)) << readFile(log());
  EXPECT_EQ(done->name, kUserTitle);
  EXPECT_TRUE(done->userEdits.contains(session::Session::UserEdit::name));
  const std::string heard = done->fullTranscript();
  EXPECT_NE(heard, kCorrected);
  const auto reference = normalisedWords(kPassage);
  const double wer = static_cast<double>(wordEdits(reference, normalisedWords(heard))) / reference.size();
  std::cout << "re-transcribed: " << heard << "\nWER " << wer << "\n";
  // The engine's own words from the audio (how well the chunks join is
  // measured elsewhere): the first sentences come through whole.
  const auto words = normalisedWords(heard);
  for (const char* word : {"morning", "review", "budget", "month"})
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word << " in: " << heard;

  const std::string text = readFile(log());
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:", "Binding loop"})
    EXPECT_EQ(text.find(complaint), std::string::npos) << complaint << "\n" << text;
}

// Killed in the middle of transcribing the session again, the earlier
// transcript already taken away on disk: the next launch has the session the
// user had, byte for byte.
class AppBinaryRetranscribeKilled : public AppBinaryRetranscribe {
 protected:
  AppBinaryRetranscribeKilled() { repeats_ = 6; }  // about eleven chunks
};

TEST_F(AppBinaryRetranscribeKilled, TheNextLaunchHasTheEarlierSessionByteForByte) {
  ASSERT_TRUE(eventually([&] { return (popover_ = findWindow("Mirel", 500, 500)).has_value(); }, 30s))
      << readFile(log());
  std::this_thread::sleep_for(500ms);
  const std::string before = readFile(sessionFile());
  ASSERT_FALSE(before.empty());

  ASSERT_NO_FATAL_FAILURE(chooseTheModel());
  ASSERT_TRUE(eventually([&] { return texts().find("Transcribe Again?") != std::string::npos; }, 10s));
  ASSERT_TRUE(click("Transcribe"));
  // The earlier transcript taken away, the new one under way.
  std::optional<session::Session> half;
  ASSERT_TRUE(eventually([&] {
    half = readSession(sessions(), id_);
    return half && half->processingStatus && half->processingStatus->find("/") != std::string::npos &&
           normalisedWords(half->fullTranscript()) != normalisedWords(kCorrected);
  }, 120s)) << readFile(log());
  EXPECT_NE(half->fullTranscript(), kCorrected);
  ::kill(app_->pid(), SIGKILL);
  app_->stop();
  ASSERT_NE(readFile(sessionFile()), before) << "killed with the new transcript under way";

  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home_.root() / "again.log");
  ASSERT_TRUE(eventually([&] { return findWindow("Mirel", 500, 500).has_value(); }, 30s))
      << readFile(home_.root() / "again.log");
  EXPECT_TRUE(eventually([&] { return readFile(sessionFile()) == before; }, 10s))
      << readFile(home_.root() / "again.log");
  EXPECT_FALSE(fs::exists(sessions() / (id_.toString() + ".earlier.gz")));
  const auto back = readSession(sessions(), id_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, kUserTitle);
  EXPECT_EQ(normalisedWords(back->fullTranscript()), normalisedWords(kCorrected));
  EXPECT_EQ(back->segments.size(), 3u);
}

}  // namespace
}  // namespace mirel::test
