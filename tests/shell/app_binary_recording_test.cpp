// Ctrl+Alt+Space end to end through the built binary, watched from outside: the
// tiny Whisper model installed as "base", the pipe microphone fed 12 s of
// tone. The session file appears while recording, the overlay maps at the
// bottom centre and the tray icon turns active; the second Ctrl+Alt+Space stops
// the session with its AAC audio file, newest in the session list, and the
// post-processor finishes it. A screenshot (tray, popover, overlay) is kept
// while recording.
#include <gtest/gtest.h>
#include <poll.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cmath>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "base/event_bus.h"
#include "base/uuid.h"
#include "child_process.h"
#include "session/session_store.h"
#include "session/session_coding.h"
#include "base/compression.h"
#include "accessible_support.h"
#include "desktop_test_support.h"
#include "session_files.h"
#include "openbox_session.h"
#include "tray_icon.h"
#include "x_grab_elsewhere.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"
#include "support/tiny_whisper.h"
#include "voxtral_service/tiny_voxtral_cache.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application's viewable window of a size, from the X tree (titles
// "Mirel", "Mirel Overlay", ...).
std::optional<Window> viewableWindow(int w, int h) {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  static const std::regex line(R"re((0x[0-9a-f]+) "Mirel[^"]*": \("mirel" "Mirel"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    Window win{m[1], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
    if (win.w != w || win.h != h) continue;
    if (runCommand("xwininfo -id " + win.id + " 2>/dev/null").find("IsViewable") != std::string::npos) return win;
  }
  return std::nullopt;
}

// Whether the tray icon is mostly red: of the status images only the
// active recording one is, the idle and loading ones are grey.
bool iconIsRed(const std::string& window) {
  const std::string mean = runCommand("import -window " + window +
                                      " png:- 2>/dev/null | convert - -scale 1x1! -format '%[fx:int(255*r)] %[fx:int(255*g)]' info:");
  int r = 0, g = 0;
  if (std::sscanf(mean.c_str(), "%d %d", &r, &g) != 2) return false;
  return r > g + 40;
}

std::vector<session::Session> readAllNewestFirst(const fs::path& folder) {
  base::EventBus bus;
  session::SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  deps.bus = &bus;
  session::SessionStore store(deps);
  return store.sessions();
}

class AppBinaryRecording : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    if (!PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
    // Before the app starts: it records the default source.
    source_.emplace();
    ASSERT_TRUE(source_->loaded()) << source_->error();
    // The catalogue's "base" is looked up under the Whisper models folder.
    installWhisper(home_.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "base");
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json", settingsJson());
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log());
  }
  void TearDown() override {
    if (app_) app_->stop();
  }
  virtual void installWhisper(const fs::path& folder) { writeTinyWhisper(folder); }
  virtual std::string settingsJson() const {
    return R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
               "saveSessionAudio": true, "overlayMode": "waveform", "speakerDetectionEnabled": false,
               "silenceGateEnabled": false})";
  }
  fs::path log() const { return home_.root() / "app.log"; }
  std::string logText() const { return readFile(log()); }
  std::size_t occurrences(const std::string& text) const {
    const std::string all = logText();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Where the screenshot is kept: the screenshot folder when one is named,
  // else the test's working folder in the build tree.
  static fs::path screenshotFolder() {
    if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) return keep;
    return fs::current_path();
  }

  // Feeds `seconds` of tone through the pipe microphone, all of it within `within`.
  void feedMicrophone(int seconds, std::chrono::seconds within) {
    PipeMicrophone microphone(source_->fifo().c_str(), seconds);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, within));
    EXPECT_EQ(microphone.written(), static_cast<std::size_t>(seconds) * 16000u);
  }
  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }
  fs::path journal(const base::Uuid& id) const { return sessions() / (id.toString() + ".recording"); }

  // Presses Ctrl+Alt+Space until the recording controller takes it (the key is
  // refused until the model has loaded) and returns the new session's id,
  // once its file says it is recording.
  std::optional<base::Uuid> startRecordingWithTheHotkey() {
    // Each press is answered by one "called" line, a refused one (model not
    // loaded yet) also by an ABORTED line. A press is repeated only once the
    // last one was answered or surely lost: a busy application handles
    // queued presses back to back, and a second one would stop the recording.
    const std::string taken = "[Recording] startRecording() called";
    const std::string started = "Started recording session";
    const std::size_t startedBefore = occurrences(started);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool pressed = false;
    while (!pressed && std::chrono::steady_clock::now() < deadline) {
      const std::size_t seen = occurrences(taken);
      runCommand("xdotool key ctrl+alt+space");
      if (!eventually([&] { return occurrences(taken) > seen; }, 10s)) continue;  // lost: keys not grabbed yet
      pressed = eventually([&] { return occurrences(started) > startedBefore; }, 2s);
      if (!pressed) std::this_thread::sleep_for(500ms);  // refused while the model loads
    }
    EXPECT_TRUE(pressed) << logText();
    if (!pressed) return std::nullopt;
    EXPECT_EQ(occurrences(started), startedBefore + 1);
    std::optional<base::Uuid> id;
    EXPECT_TRUE(eventually([&] {
      for (const auto& file : sessionFiles(sessions())) {
        auto s = readSession(sessions(), file);
        if (s && s->isRecording) id = file;
      }
      return id.has_value();
    })) << logText();
    return id;
  }

  IsolatedHome home_;
  std::optional<PipeSource> source_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinaryRecording, TheRecordingKeyRecordsTwelveSecondsAndStopsWithAnAacFile) {
  const fs::path sessions = home_.dataHome() / "Mirel" / "sessions";
  std::optional<Window> icon, popover, overlay;
  // Wait for the tray to embed the icon (it shows at the origin first).
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  ASSERT_TRUE(eventually([&] { return (popover = viewableWindow(500, 500)).has_value(); })) << logText();

  EXPECT_FALSE(iconIsRed(icon->id));

  // Ctrl+Alt+Space is ignored until the model has loaded; the recording
  // controller's first trace line shows that a press was taken.
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  ASSERT_EQ(sessionFiles(sessions).size(), 1u);
  const std::string upperId = id->toString();
  EXPECT_TRUE(std::regex_match(upperId, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

  EXPECT_TRUE(eventually([&] { return iconIsRed(icon->id); })) << "the icon did not turn active";

  // Bottom centre of the 1280 x 800 screen, 100 px above its bottom.
  ASSERT_TRUE(eventually([&] { return (overlay = viewableWindow(250, 40)).has_value(); }))
      << runCommand("xwininfo -root -tree 2>/dev/null");
  EXPECT_EQ(overlay->x, (1280 - 250) / 2);
  EXPECT_EQ(overlay->y, 800 - 100 - 40);

  PipeMicrophone microphone(source_->fifo().c_str(), 12);
  // The popover closes when it loses activation; open it again for the picture.
  if (!viewableWindow(500, 500)) {
    EXPECT_TRUE(clickTrayIcon());
    EXPECT_TRUE(eventually([&] { return viewableWindow(500, 500).has_value(); }));
  }
  ASSERT_TRUE(eventually([&] { return microphone.written() >= 3u * 16000u; }));  // the waveform has levels
  const fs::path shot = screenshotFolder() / "shell-binary-recording.png";
  runCommand("import -window root " + shot.string() + " 2>/dev/null");
  EXPECT_TRUE(fs::exists(shot));
  std::cout << "screenshot while recording: " << shot.string() << std::endl;
  RecordProperty("screenshot", shot.string());

  ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
  EXPECT_EQ(microphone.written(), 12u * 16000u);
  // The audio is kept on disk as it comes.
  EXPECT_TRUE(eventually([&] { return fs::exists(journal(*id)) && fs::file_size(journal(*id)) > 16u * 16000u; }));
  runCommand("xdotool key ctrl+alt+space");

  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions, *id);
    return s && !s->isRecording;
  }, 30s)) << logText();
  EXPECT_TRUE(eventually([&] { return !viewableWindow(250, 40).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !iconIsRed(icon->id); })) << "the icon stayed active";
  const fs::path audio = sessions / (upperId + ".m4a");
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions, *id);
    return s && s->audioFilePath.has_value() && fs::exists(audio);
  }, 30s)) << logText();
  const std::string probe = runCommand(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of "
      "default=noprint_wrappers=1 " + audio.string());
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + audio.string());
  EXPECT_GT(std::stod(duration.empty() ? "0" : duration), 5.0) << "the 12 s of tone reached the file";
  // A normal stop leaves no journal once the audio file is complete.
  EXPECT_TRUE(eventually([&] { return !fs::exists(journal(*id)); })) << logText();

  // Finished in the background by the post-processor: the tail is
  // transcribed, then the session is completed.
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions, *id);
    return s && s->processingState == session::Session::ProcessingState::completed;
  }, 60s)) << logText();
  // The log file may lag the session file a little.
  EXPECT_TRUE(eventually([&] { return occurrences("Post-processing complete for session: " + upperId) == 1; }))
      << logText();

  // The list the placeholder shows, newest first, starts with this session.
  const auto listed = readAllNewestFirst(sessions);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().id, *id);

  ::kill(app_->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The popover's main view in the running binary: Ctrl+Alt+Space turns the open
// popover to the live content, Ctrl+Alt+Space again stops, Back returns to the
// day's list holding the new session, and Quit ends the application through
// its shut-down; the arrow keys, Return and Escape open and leave the session.
// The view's debug lines say what it shows; grabs are kept.
class AppBinaryPopover : public AppBinaryRecording {
 protected:
  ScopedEnv level_{"MIREL_LOG_LEVEL", "debug"};

  // The last "Listing N sessions" line of the view.
  int lastListed() const {
    const std::string all = logText();
    static const std::regex line(R"(Listing (\d+) sessions)");
    int n = -1;
    for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) n = std::stoi((*it)[1]);
    return n;
  }
  void grab(const Window& popover, const std::string& name) {
    const fs::path shot = screenshotFolder() / (name + ".png");
    runCommand("import -window " + popover.id + " " + shot.string() + " 2>/dev/null");
    EXPECT_TRUE(fs::exists(shot)) << shot;
    std::cout << name << ": " << shot.string() << std::endl;
    RecordProperty(name, shot.string());
  }
  // The popover, opened again from the icon when something took its activation.
  std::optional<Window> shownPopover() {
    if (auto shown = viewableWindow(500, 500)) return shown;
    if (!clickTrayIcon()) return std::nullopt;
    std::optional<Window> popover;
    eventually([&] { return (popover = viewableWindow(500, 500)).has_value(); });
    return popover;
  }
  void click(const Window& w, int x, int y) {
    runCommand("xdotool mousemove " + std::to_string(w.x + x) + " " + std::to_string(w.y + y) + " click 1");
  }
};

TEST_F(AppBinaryPopover, TheRecordingKeyShowsTheLivePanelBackListsTheSessionQuitExits) {
  std::optional<Window> icon, popover;
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  ASSERT_TRUE(eventually([&] { return (popover = viewableWindow(500, 500)).has_value(); })) << logText();
  EXPECT_EQ(logText().find("Popover view:"), std::string::npos) << "the view loaded without errors";
  grab(*popover, "popover-browser");

  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  EXPECT_TRUE(eventually([&] { return occurrences("Showing the live content") == 1; })) << logText();
  ASSERT_TRUE(popover = shownPopover());
  {
    PipeMicrophone microphone(source_->fifo().c_str(), 3);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
  }
  grab(*popover, "popover-live");
  runCommand("xdotool key ctrl+alt+space");
  // Closed, with its audio file written.
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && !s->isRecording && s->audioFilePath.has_value();
  }, 30s)) << logText();
  // The live panel stays until Back.
  EXPECT_EQ(occurrences("Showing the browser content"), 0u);

  ASSERT_TRUE(popover = shownPopover());
  // Back is the live panel's first control: below the 57 px header, inside its 12 px margin.
  click(*popover, 40, 57 + 12 + 14);
  ASSERT_TRUE(eventually([&] { return occurrences("Showing the browser content") == 1; })) << logText();
  EXPECT_EQ(lastListed(), 1) << "today's list holds the new session";
  const auto listed = readAllNewestFirst(sessions());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().id, *id);
  grab(*popover, "popover-after-back");

  // The keys reach the popover's filter: highlight and open the session, then leave it.
  runCommand("xdotool key Down");
  runCommand("xdotool key Return");
  EXPECT_TRUE(eventually([&] { return occurrences("Showing the detail content") == 1; })) << logText();
  grab(*popover, "popover-detail");
  runCommand("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return occurrences("Showing the browser content") == 2; })) << logText();

  // Quit sits at the footer's trailing edge.
  click(*popover, 500 - 30, 500 - 26);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }, 30s)) << logText();
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(occurrences("Application will terminate"), 1u) << logText();
}

// The same keys with Whisper tiny.en's real weights as the selected model:
// two spoken sentences, one per five-second chunk, come back as the
// session's segments.
class AppBinaryRecordingRealWhisper : public AppBinaryRecording {
 protected:
  void installWhisper(const fs::path& folder) override {
    fs::create_directories(folder);
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
      fs::create_symlink(realTinyEnglishWhisper() / name, folder / name);
  }
};

TEST_F(AppBinaryRecordingRealWhisper, SpokenSentencesBecomeTheSessionsSegments) {
  const char* sentences[] = {"Please send the meeting notes to everyone before lunch.",
                             "Turn left at the next corner and walk two blocks."};
  std::vector<float> speech;
  for (const char* sentence : sentences) {
    auto chunk = withSilence(0.5, speak(sentence));
    ASSERT_LT(chunk.size(), 5u * kSpeechRate) << sentence;
    chunk.resize(5 * kSpeechRate, 0.0f);
    speech.insert(speech.end(), chunk.begin(), chunk.end());
  }
  speech.resize(speech.size() + 2 * kSpeechRate, 0.0f);

  std::optional<Window> icon;
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  std::optional<base::Uuid> id;
  ASSERT_NO_FATAL_FAILURE(id = startRecordingWithTheHotkey());
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && s->isRecording;
  }));

  PipeMicrophone microphone(source_->fifo().c_str(), speech);
  ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 60s));
  EXPECT_GE(microphone.written(), speech.size());
  runCommand("xdotool key ctrl+alt+space");
  std::vector<std::string> missing;
  std::string transcript;
  // The last chunks may still be transcribing when the session closes.
  eventually([&] {
    const auto stored = readSession(sessions(), *id);
    if (!stored || stored->isRecording) return false;
    transcript.clear();
    for (const auto& segment : stored->segments) transcript += segment.text + " ";
    const auto heard = normalisedWords(transcript);
    missing.clear();
    for (const char* sentence : sentences)
      for (const auto& word : normalisedWords(sentence))
        if (std::find(heard.begin(), heard.end(), word) == heard.end()) missing.push_back(word);
    return missing.empty();
  }, 60s);
  std::cout << "transcript: " << transcript << std::endl;
  EXPECT_TRUE(missing.empty()) << missing.size() << " words missing from \"" << transcript << "\"\n" << logText();
  const auto stored = readSession(sessions(), *id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->isRecording);
  EXPECT_GE(stored->segments.size(), 2u) << transcript;
}

// Killed while a stopped recording is "Finalizing..." (its last seconds, one
// spoken sentence after the first five-second chunk, not yet transcribed):
// the next start, with the same model ready, transcribes that sentence from
// the audio file, so the transcript reaches the end of the audio.
TEST_F(AppBinaryRecordingRealWhisper, AKillDuringFinalizingLosesNoneOfTheTranscript) {
  const std::string first = "Please send the meeting notes to everyone before lunch.";
  const std::string last = "Turn left at the next corner and walk two blocks.";
  std::vector<float> speech = withSilence(0.5, speak(first));
  ASSERT_LT(speech.size(), 5u * kSpeechRate);
  speech.resize(5 * kSpeechRate, 0.0f);
  const auto tail = withSilence(0.3, speak(last), 0.3);
  ASSERT_LT(tail.size(), 4u * kSpeechRate) << "the tail must stay under one chunk";
  speech.insert(speech.end(), tail.begin(), tail.end());

  std::optional<Window> icon;
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  std::optional<base::Uuid> id;
  ASSERT_NO_FATAL_FAILURE(id = startRecordingWithTheHotkey());
  ASSERT_TRUE(id);
  {
    PipeMicrophone microphone(source_->fifo().c_str(), speech);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 60s));
  }
  std::this_thread::sleep_for(300ms);
  runCommand("xdotool key ctrl+alt+space");
  // The kill follows the status as closely as a poll can.
  bool finalizing = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!finalizing && std::chrono::steady_clock::now() < deadline) {
    const auto s = readSession(sessions(), *id);
    finalizing = s && s->processingState == session::Session::ProcessingState::processing &&
                 s->processingStatus == "Finalizing...";
    if (!finalizing) std::this_thread::sleep_for(2ms);
  }
  ::kill(app_->pid(), SIGKILL);
  ASSERT_TRUE(finalizing) << logText();
  int status = -1;
  ASSERT_EQ(::waitpid(app_->pid(), &status, 0), app_->pid());
  app_.reset();

  auto transcriptOf = [](const session::Session& s) {
    std::string text;
    for (const auto& segment : s.segments) text += segment.text + " ";
    return text;
  };
  auto missingFrom = [](const std::string& transcript, const std::string& sentence) {
    const auto heard = normalisedWords(transcript);
    std::vector<std::string> missing;
    for (const auto& word : normalisedWords(sentence))
      if (std::find(heard.begin(), heard.end(), word) == heard.end()) missing.push_back(word);
    return missing;
  };
  const auto killed = readSession(sessions(), *id);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(killed->audioFilePath) << "the audio file is written before finalising";
  std::cout << "transcript at the kill: " << transcriptOf(*killed) << std::endl;
  ASSERT_FALSE(missingFrom(transcriptOf(*killed), last).empty()) << "the kill came after the tail was transcribed";

  const fs::path secondLog = home_.root() / "app-restarted.log";
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, secondLog);
  std::optional<session::Session> finished;
  ASSERT_TRUE(eventually([&] {
    finished = readSession(sessions(), *id);
    return finished && finished->processingState == session::Session::ProcessingState::completed;
  }, 90s)) << readFile(secondLog);
  const std::string transcript = transcriptOf(*finished);
  std::cout << "transcript after the restart: " << transcript << std::endl;
  EXPECT_TRUE(missingFrom(transcript, last).empty()) << transcript << "\n" << readFile(secondLog);
  EXPECT_FALSE(finished->processingStatus);
  const std::string duration =
      runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + *finished->audioFilePath);
  double reached = 0;
  for (const auto& segment : finished->segments) reached = std::max(reached, segment.endTime);
  EXPECT_GT(reached, std::stod(duration.empty() ? "0" : duration) - 1.0) << duration;
}

// The same keys with a fresh configuration's default, "voxtral": the tiny
// checkpoint in the hub cache (hub offline), spoken audio for 12 s; the
// chunks' transcripts are stored as segments.
class AppBinaryRecordingVoxtral : public AppBinaryRecording {
 protected:
  void installWhisper(const fs::path&) override { cacheTinyVoxtral(); }
  std::string settingsJson() const override {
    // Greedy decoding of random weights may give nothing but pads; drawn
    // tokens make text.
    return R"({"llmEnabled": false, "audioSource": "microphone", "overlayMode": "transcription",
               "speakerDetectionEnabled": false, "silenceGateEnabled": false,
               "hallucinationFilterEnabled": false, "voxtralTemperature": 0.5})";
  }
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  // A machine fast enough for the default engine: it stays Voxtral.
  ScopedEnv fast_{"MIREL_PROBE_READBANDWIDTHGBPS", "1000"};
};

TEST_F(AppBinaryRecordingVoxtral, TheRecordingKeyAroundTwelveSecondsLeavesSegments) {
  std::vector<float> speech = withSilence(0.5, speak("Please send the meeting notes to everyone before lunch, "
                                                     "then turn left at the next corner and walk two blocks."));
  speech.resize(12 * kSpeechRate, 0.0f);
  std::optional<base::Uuid> id;
  ASSERT_NO_FATAL_FAILURE(id = startRecordingWithTheHotkey());
  ASSERT_TRUE(id);
  EXPECT_EQ(occurrences("Voxtral model ready"), 1u) << logText();
  PipeMicrophone microphone(source_->fifo().c_str(), speech);
  ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 60s));
  runCommand("xdotool key ctrl+alt+space");
  std::optional<session::Session> stored;
  EXPECT_TRUE(eventually([&] {
    stored = readSession(sessions(), *id);
    return stored && !stored->isRecording && !stored->segments.empty();
  }, 60s)) << logText();
  EXPECT_GE(occurrences("Streaming transcription session started"), 1u);
  EXPECT_EQ(occurrences("Alert shown"), 0u) << logText();
}

// Killed with SIGKILL eight seconds into a recording, the application comes
// back with the session closed, its audio rebuilt from the journal and a
// notice saying so.
TEST_F(AppBinaryRecording, ARecordingKilledMidwayIsRecoveredAtTheNextStart) {
  std::optional<Window> icon;
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  const std::string name = readSession(sessions(), *id)->name;

  constexpr int kFedSeconds = 8;
  ASSERT_NO_FATAL_FAILURE(feedMicrophone(kFedSeconds, 30s));
  // What was captured reached the journal by plain writes, nothing later.
  const std::uintmax_t full = 16 + kFedSeconds * 16000u * sizeof(float);
  EXPECT_TRUE(eventually([&] { return fs::exists(journal(*id)) && fs::file_size(journal(*id)) + 64000 >= full; }, 5s))
      << (fs::exists(journal(*id)) ? fs::file_size(journal(*id)) : 0) << " of " << full << " bytes";
  ::kill(app_->pid(), SIGKILL);
  int status = -1;
  ASSERT_EQ(::waitpid(app_->pid(), &status, 0), app_->pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  app_.reset();
  {
    const auto killed = readSession(sessions(), *id);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(killed->isRecording) << "the kill left the session open";
    EXPECT_FALSE(killed->audioFilePath);
  }

  runCommand("dunstctl close-all; dunstctl history-clear");
  const fs::path secondLog = home_.root() / "app-restarted.log";
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, secondLog);
  const fs::path audio = sessions() / (id->toString() + ".m4a");
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && !s->isRecording && s->audioFilePath == audio.string() && !fs::exists(journal(*id));
  }, 60s)) << readFile(secondLog);
  // The line follows the session's write and reaches the log a moment later.
  EXPECT_TRUE(eventually([&] {
    return readFile(secondLog).find("Recovered an interrupted recording: session " + id->toString()) !=
           std::string::npos;
  }, 10s)) << readFile(secondLog);

  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + audio.string());
  const double seconds = std::stod(duration.empty() ? "0" : duration);
  std::cout << "rebuilt audio after the kill: " << seconds << " s of " << kFedSeconds << " s fed" << std::endl;
  RecordProperty("rebuilt_seconds", duration);
  // Within one auto-save interval (30 s) of the fed audio by the rule; in
  // fact nothing but the capture's own latency is missing.
  EXPECT_NEAR(seconds, kFedSeconds, 30.0);
  EXPECT_GT(seconds, kFedSeconds - 1.5) << duration;
  EXPECT_LT(seconds, kFedSeconds + 0.5) << duration;

  // The notice went to the desktop's notification server.
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    runCommand("dunstctl close-all");
    shown = runCommand("dunstctl history");
    return shown.find("Recovered an interrupted recording") != std::string::npos;
  })) << shown << readFile(secondLog);
  EXPECT_NE(shown.find(name), std::string::npos) << shown;
}

// A second start while a recording runs asks the running instance to show
// its popover and exits 0, without touching any session: the
// recording goes on, its journal is neither rebuilt nor removed, and after
// the stop the M4A holds all the fed audio.
TEST_F(AppBinaryRecording, ASecondStartShowsThePopoverAndLeavesTheLiveRecordingAlone) {
  std::optional<Window> icon;
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);

  constexpr int kFedSeconds = 8;
  const fs::path secondLog = home_.root() / "second-start.log";
  {
    PipeMicrophone microphone(source_->fifo().c_str(), kFedSeconds);
    ASSERT_TRUE(eventually([&] { return microphone.written() >= 3u * 16000u; }, 30s));
    // Closed, so that showing it is the second start's doing.
    if (viewableWindow(500, 500)) {
      EXPECT_TRUE(clickTrayIcon());
    }
    ASSERT_TRUE(eventually([&] { return !viewableWindow(500, 500).has_value(); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(journal(*id)) && fs::file_size(journal(*id)) > 16u; }));
    struct stat before {};
    ASSERT_EQ(::stat(journal(*id).c_str(), &before), 0);

    const auto started = std::chrono::steady_clock::now();
    ChildProcess second(std::vector<std::string>{MIREL_APP_BINARY}, secondLog);
    int status = -1;
    // It gives up by itself after 5 s without an answer; the rest is for
    // starting the process on a loaded machine.
    ASSERT_TRUE(eventually([&] { return ::waitpid(second.pid(), &status, WNOHANG) == second.pid(); }, 10s))
        << "the second start still ran after 10 s\n" << readFile(secondLog);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "second start answered in " << took.count() << " ms" << std::endl;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(secondLog);
    EXPECT_TRUE(eventually([&] { return viewableWindow(500, 500).has_value(); })) << logText();
    EXPECT_EQ(occurrences("Activated by another start"), 1u) << logText();

    // Still the same journal file, still growing, and the session still recording.
    struct stat after {};
    ASSERT_EQ(::stat(journal(*id).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(eventually([&] { return fs::file_size(journal(*id)) > static_cast<std::uintmax_t>(after.st_size); }));
    const auto live = readSession(sessions(), *id);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->isRecording);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
    EXPECT_EQ(microphone.written(), kFedSeconds * 16000u);
  }
  runCommand("xdotool key ctrl+alt+space");
  const fs::path audio = sessions() / (id->toString() + ".m4a");
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && !s->isRecording && s->audioFilePath == audio.string() && fs::exists(audio) && !fs::exists(journal(*id));
  }, 30s)) << logText();
  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + audio.string());
  const double seconds = std::stod(duration.empty() ? "0" : duration);
  std::cout << "audio after the second start: " << seconds << " s of " << kFedSeconds << " s fed" << std::endl;
  EXPECT_GT(seconds, kFedSeconds - 1.5) << duration;
  EXPECT_LT(seconds, kFedSeconds + 0.5) << duration;
  // Nobody rebuilt or closed anything: not the second start, not the first.
  const std::string second = readFile(secondLog);
  for (const char* line : {"Rebuilding the audio", "Recovered an interrupted recording", "left recording by an earlier run"}) {
    EXPECT_EQ(second.find(line), std::string::npos) << line << "\n" << second;
    EXPECT_EQ(occurrences(line), 0u) << line << "\n" << logText();
  }
  ::kill(app_->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Under openbox, which binds Alt+Space to its window menu as GNOME, KDE
// Plasma and Xfce do, both keys register and the recording key pressed with
// xdotool starts and stops a recording. The chords registered are the ones
// the General tab shows (common::kRecordingHotkey, kDictateHotkey).
class AppBinaryRecordingUnderOpenbox : public AppBinaryRecording {
 protected:
  OpenboxSession openbox_;  // before the application starts
};

TEST_F(AppBinaryRecordingUnderOpenbox, BothKeysRegisterBesideTheWindowManagersChordsAndTheRecordingKeyRecords) {
  ASSERT_TRUE(openbox_.running()) << openbox_.log();
  {
    OtherXClient other;
    EXPECT_FALSE(other.grab(/*mod1*/ 1u << 3)) << "openbox holds Alt+Space";
  }
  EXPECT_TRUE(eventually([&] { return occurrences("Registered the recording hotkey Ctrl+Alt+Space") == 1; })) << logText();
  EXPECT_TRUE(eventually([&] { return occurrences("Registered the dictate hotkey Super+Alt+Space") == 1; })) << logText();
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  {
    PipeMicrophone microphone(source_->fifo().c_str(), 2);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
  }
  runCommand("xdotool key ctrl+alt+space");
  EXPECT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && !s->isRecording;
  }, 30s)) << logText();
  for (const char* failure : {"Hotkey Registration Failed", "Failed to register", "registration failed"})
    EXPECT_EQ(occurrences(failure), 0u) << failure << "\n" << logText();
}

// Speaker detection on with its models out of reach (the model hub offline):
// the first recording's notice says why speakers were not told apart and
// what to do; the second recording, failing the same way, raises none.
class AppBinaryRecordingWithoutSpeakerModels : public AppBinaryRecording {
 protected:
  std::string settingsJson() const override {
    return R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
               "saveSessionAudio": true, "overlayMode": "waveform", "speakerDetectionEnabled": true,
               "silenceGateEnabled": false})";
  }
  // Every notice the notification server has shown, newest first.
  static std::string notices() {
    runCommand("dunstctl close-all");
    return runCommand("dunstctl history");
  }
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
};

TEST_F(AppBinaryRecordingWithoutSpeakerModels, TheFailedSpeakerStepIsSaidOnceWithItsReasonAndNextStep) {
  const std::string title = "\"Speaker Detection Failed\"";
  const auto count = [&](const std::string& all) {
    std::size_t n = 0;
    for (auto at = all.find(title); at != std::string::npos; at = all.find(title, at + 1)) ++n;
    return n;
  };
  const std::size_t before = count(notices());
  for (int recording = 1; recording <= 2; ++recording) {
    SCOPED_TRACE(recording);
    const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
    ASSERT_TRUE(id);
    {
      PipeMicrophone microphone(source_->fifo().c_str(), 4);
      ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
    }
    runCommand("xdotool key ctrl+alt+space");
    ASSERT_TRUE(eventually([&] {
      auto s = readSession(sessions(), *id);
      return s && !s->isRecording && s->processingState == session::Session::ProcessingState::completed;
    }, 90s)) << logText();
    EXPECT_TRUE(eventually([&] { return occurrences("[Diarization] Speaker diarization failed") == (size_t)recording; },
                           30s))
        << logText();
    std::this_thread::sleep_for(1s);  // a notice would have reached the server by now
    const std::string shown = notices();
    EXPECT_EQ(count(shown) - before, 1u) << shown;
    if (recording == 1) {
      EXPECT_NE(shown.find("The speaker detection models are not loaded"), std::string::npos) << shown;
      EXPECT_NE(shown.find("connect to the internet and record again"), std::string::npos) << shown;
      EXPECT_NE(shown.find("turn off Speaker Detection in Settings"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(occurrences("its cause has not changed"), 1u) << logText();
}

// Sixty seconds recorded onto a 2 MB tmpfs of the test's own (mounting needs
// root, as the suite has in CI): the journal fills it about 32 s in. A notice
// names the full disk and the recording goes on in memory; once the tmpfs is
// grown, the stop writes the whole minute within one auto-save interval.
class AppBinaryRecordingOnAFullDisk : public AppBinaryRecording {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (the CI runs the suite as root)";
    fs::create_directories(sessions());
    if (::mount("tmpfs", sessions().c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    AppBinaryRecording::SetUp();
  }
  void TearDown() override {
    AppBinaryRecording::TearDown();
    if (mounted_) ::umount2(sessions().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(AppBinaryRecordingOnAFullDisk, TheFullDiskIsSaidAndTheWholeMinuteIsSavedOnceSpaceReturns) {
  runCommand("dunstctl close-all; dunstctl history-clear");
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  constexpr int kFedSeconds = 60;
  ASSERT_NO_FATAL_FAILURE(feedMicrophone(kFedSeconds, 120s));
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    runCommand("dunstctl close-all");
    shown = runCommand("dunstctl history");
    return shown.find("The disk is full") != std::string::npos;
  })) << shown << logText();
  EXPECT_EQ(occurrences("Storage failure shown to the user"), 1u) << "one notice";
  EXPECT_GE(occurrences("Recording journal stopped"), 1u);

  ASSERT_EQ(::mount("tmpfs", sessions().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0755"), 0) << std::strerror(errno);
  const auto stopped = std::chrono::steady_clock::now();
  runCommand("xdotool key ctrl+alt+space");
  const fs::path audio = sessions() / (id->toString() + ".m4a");
  // Within one auto-save interval of the stop.
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && !s->isRecording && s->audioFilePath == audio.string() && fs::exists(audio);
  }, 30s)) << logText();
  std::cout << "audio file " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()
            << " ms after the stop" << std::endl;
  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + audio.string());
  const double seconds = std::stod(duration.empty() ? "0" : duration);
  std::cout << "saved audio: " << seconds << " s of " << kFedSeconds << " s fed" << std::endl;
  EXPECT_GT(seconds, kFedSeconds - 1.5) << duration;
  EXPECT_LT(seconds, kFedSeconds + 0.5) << duration;
  EXPECT_TRUE(eventually([&] { return !fs::exists(journal(*id)); })) << "the journal goes after the audio file";
}

// Quit while the disk still refuses the audio of a stopped recording: the
// question says how many seconds only memory holds (what the journal keeps
// is safe); the popover says what quit waits on. "Wait for Space" keeps the
// application running until the tmpfs is grown, then the whole recording is
// written and linked and the application ends by itself.
class AppBinaryQuitOnAFullDisk : public AppBinaryRecordingOnAFullDisk {
 protected:
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
};

TEST_F(AppBinaryQuitOnAFullDisk, TheQuestionSaysWhatIsAtStakeAndWaitingForSpaceSavesTheWholeRecording) {
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  constexpr int kFedSeconds = 40;
  ASSERT_NO_FATAL_FAILURE(feedMicrophone(kFedSeconds, 90s));
  ASSERT_TRUE(eventually([&] { return occurrences("Recording journal stopped") >= 1; }, 30s)) << logText();
  runCommand("xdotool key ctrl+alt+space");
  ASSERT_TRUE(eventually([&] { return occurrences("Failed to save session audio") >= 1; }, 30s)) << logText();

  ::kill(app_->pid(), SIGTERM);
  // The question, with the seconds the log names.
  std::string texts;
  ASSERT_TRUE(eventually([&] {
    texts = accessibleTexts();
    return texts.find("Wait for Space") != std::string::npos;
  }, 30s)) << texts << logText();
  static const std::regex asked(R"(Quit asked with ([0-9.]+) s of recorded audio)");
  std::smatch m;
  const std::string text = logText();
  ASSERT_TRUE(std::regex_search(text, m, asked)) << text;
  const std::string seconds = m[1];
  EXPECT_GT(std::stod(seconds), 1.0);
  EXPECT_LT(std::stod(seconds), kFedSeconds) << "what the journal holds is not counted";
  EXPECT_NE(texts.find(seconds + " s of recorded audio could not be saved because the disk is full"), std::string::npos)
      << texts;
  EXPECT_NE(texts.find("Quit Anyway"), std::string::npos) << texts;

  const Window screen{"", 0, 0, 1 << 14, 1 << 14};
  ASSERT_TRUE(clickNamed("Wait for Space", screen)) << accessibleTexts();
  ASSERT_TRUE(eventually([&] { return occurrences("Waiting for disk space before quitting") == 1; })) << logText();
  EXPECT_TRUE(eventually([&] {
    texts = accessibleTexts("Mirel");
    return texts.find("Waiting for disk space to save " + seconds + " s of audio") != std::string::npos;
  })) << "the popover says what quit waits on: " << texts;
  std::this_thread::sleep_for(3s);
  int status = -1;
  EXPECT_EQ(::waitpid(app_->pid(), &status, WNOHANG), 0) << "still running while the disk is full";

  ASSERT_EQ(::mount("tmpfs", sessions().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0755"), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }, 60s)) << logText();
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(occurrences("Quitting with"), 0u) << "nothing was lost";

  const fs::path audio = sessions() / (id->toString() + ".m4a");
  const auto stored = readSession(sessions(), *id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->audioFilePath, audio.string());
  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + audio.string());
  const double saved = std::stod(duration.empty() ? "0" : duration);
  std::cout << "saved audio after waiting for space: " << saved << " s of " << kFedSeconds << " s fed" << std::endl;
  EXPECT_GT(saved, kFedSeconds - 1.5) << duration;
  EXPECT_LT(saved, kFedSeconds + 0.5) << duration;
  EXPECT_FALSE(fs::exists(journal(*id))) << "the journal goes after the audio file";
}

// Quit 0.3 s after the Stop of a two-minute recording, while its M4A is
// still being written: the popover says "Finalizing" while the quit waits,
// the quit finishes what the Stop started, and after a restart the session
// names its audio file, which plays the whole two minutes.
class AppBinaryQuitAfterStop : public AppBinaryRecording {
 protected:
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  // The audio file's creation waits while this file exists, as on a slow
  // disk: long enough to read what the popover says meanwhile.
  const fs::path hold_ = home_.root() / "hold-audio-writes";
  ScopedEnv preload_{"LD_PRELOAD", MIREL_HELD_AUDIO_WRITES};
  ScopedEnv holdFile_{"MIREL_HOLD_AUDIO_WRITES", hold_.string()};
  std::string settingsJson() const override {
    // Audio only: nothing transcribes, the audio file is all the Stop leaves to do.
    return R"({"selectedModel": "none", "llmEnabled": false, "audioSource": "microphone", "saveSessionAudio": true,
               "speakerDetectionEnabled": false, "silenceGateEnabled": false})";
  }
};

TEST_F(AppBinaryQuitAfterStop, AQuitJustAfterStopLeavesTheSessionWithItsWholeAudio) {
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  constexpr int kFedSeconds = 120;
  ASSERT_NO_FATAL_FAILURE(feedMicrophone(kFedSeconds, 240s));
  // Everything fed has reached the recording (its journal says so).
  const std::uintmax_t whole = 16u + kFedSeconds * 16000u * sizeof(float);
  ASSERT_TRUE(eventually([&] { return fs::exists(journal(*id)) && fs::file_size(journal(*id)) >= whole; }, 30s))
      << logText();
  const std::string stopLine = "[Recording] stopRecordingAndFinalize() called";
  writeFile(hold_, "");
  runCommand("xdotool key ctrl+alt+space");
  ASSERT_TRUE(eventually([&] { return occurrences(stopLine) == 1; }, 10s)) << logText();
  std::this_thread::sleep_for(300ms);
  ::kill(app_->pid(), SIGTERM);
  // While the audio file is written the popover says so, as a screen reader reads it.
  std::string texts;
  EXPECT_TRUE(eventually([&] {
    texts = accessibleTexts("Mirel");
    return texts.find("Finalizing... Mirel quits once the audio is saved") != std::string::npos;
  }, 30s)) << texts << logText();
  int status = -1;
  EXPECT_EQ(::waitpid(app_->pid(), &status, WNOHANG), 0) << "the quit waits for the audio file";
  fs::remove(hold_);
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }, 90s)) << logText();
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logText();

  const fs::path audio = sessions() / (id->toString() + ".m4a");
  const fs::path secondLog = home_.root() / "app-restarted.log";
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, secondLog);
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && !s->isRecording && s->audioFilePath == audio.string() && fs::exists(audio) && !fs::exists(journal(*id));
  }, 60s)) << logText() << readFile(secondLog);
  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + audio.string());
  const double seconds = std::stod(duration.empty() ? "0" : duration);
  std::cout << "audio after the quit and the restart: " << seconds << " s of " << kFedSeconds << " s fed" << std::endl;
  EXPECT_GT(seconds, kFedSeconds - 1.5) << duration;
  EXPECT_LT(seconds, kFedSeconds + 0.5) << duration;
}

// The X server of its own goes away two seconds into a recording: the
// application ends at once with status 1 (no crash in its shut-down), and
// the journal of the recording stays for the next start.
TEST(AppBinaryLostDisplay, EndsCleanlyAndKeepsTheJournal) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  if (!PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
  IsolatedHome home;
  PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  fs::create_directories(home.configHome() / "Mirel");
  // Audio only: no model to load.
  writeFile(home.configHome() / "Mirel/settings.json",
            R"({"selectedModel": "none", "llmEnabled": false, "audioSource": "microphone", "saveSessionAudio": true,
                "speakerDetectionEnabled": false})");
  const std::string display = ":" + std::to_string(60 + ::getpid() % 30);
  auto server = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, home.root() / "xvfb.log");
  ASSERT_TRUE(eventually([&] { return runCommand("xdpyinfo -display " + display + " >/dev/null 2>&1 && echo up") == "up\n"; }))
      << readFile(home.root() / "xvfb.log");
  const fs::path log = home.root() / "app.log";
  std::unique_ptr<ChildProcess> app;
  {
    ScopedEnv onIt("DISPLAY", display);
    app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log);
  }
  const fs::path sessions = home.dataHome() / "Mirel" / "sessions";
  std::optional<base::Uuid> id;
  ASSERT_TRUE(eventually([&] {
    if (readFile(log).find("Started recording session") == std::string::npos) {
      runCommand("DISPLAY=" + display + " xdotool key ctrl+alt+space");
      std::this_thread::sleep_for(500ms);
      return false;
    }
    for (const auto& file : sessionFiles(sessions)) id = file;
    return id.has_value();
  }, 30s)) << readFile(log);
  const fs::path journal = sessions / (id->toString() + ".recording");
  {
    PipeMicrophone microphone(source.fifo().c_str(), 2);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(journal) && fs::file_size(journal) > 16 + 16000 * 4; })) << readFile(log);

  server.reset();  // the X server goes away
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }, 15s)) << readFile(log);
  app.reset();
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << readFile(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(readFile(log).find("The display went away"), std::string::npos) << readFile(log);
  EXPECT_GT(fs::file_size(journal), 16u + 16000u * 4u) << "the journal stays for the next start";
  EXPECT_TRUE(readSession(sessions, *id)) << "and so does the session";
}

// The same with the screen recorder on: killed six seconds in, the movie
// it was writing is finished at the next start and the session points at
// its videos folder.
class AppBinaryScreenRecording : public AppBinaryRecording {
 protected:
  std::string settingsJson() const override {
    return R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
               "saveSessionAudio": true, "overlayMode": "waveform", "speakerDetectionEnabled": false,
               "silenceGateEnabled": false, "screenRecordingEnabled": true, "screenRecordingFrameRate": 15})";
  }
};

std::string listing(const fs::path& folder) {
  std::string out = folder.string() + ":\n";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    out += "  " + entry.path().filename().string() + " " + std::to_string(entry.file_size(ec)) + "\n";
  return out;
}

TEST_F(AppBinaryScreenRecording, AScreenRecordingKilledMidwayLeavesAMovieAtTheNextStart) {
  std::optional<Window> icon;
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  const std::optional<base::Uuid> id = startRecordingWithTheHotkey();
  ASSERT_TRUE(id);
  const fs::path videos = sessions() / id->toString() / "videos";
  // Six seconds of movie from when its first fragment reached the disk.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(videos, ec))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    return false;
  }, 20s)) << logText();
  {
    PipeMicrophone microphone(source_->fifo().c_str(), 6);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
  }
  ::kill(app_->pid(), SIGKILL);
  int status = -1;
  ASSERT_EQ(::waitpid(app_->pid(), &status, 0), app_->pid());
  app_.reset();
  const std::string killedListing = listing(videos);
  SCOPED_TRACE("at the kill " + killedListing);

  const fs::path secondLog = home_.root() / "app-restarted.log";
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, secondLog);
  const fs::path movie = videos / "recording_001.mp4";
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && s->videoFolderPath == videos.string() && fs::exists(movie);
  }, 60s)) << listing(videos) << readFile(secondLog);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(videos, ec))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  const std::string probe =
      runCommand("ffprobe -v error -show_entries format=duration:stream=codec_name -of csv=p=0 " + movie.string());
  std::cout << "movie after the kill: " << probe << std::endl;
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + movie.string());
  EXPECT_GE(std::stod(duration.empty() ? "0" : duration), 4.0) << probe;
}

}  // namespace
}  // namespace mirel::test
