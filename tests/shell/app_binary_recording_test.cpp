// Alt+Space end to end through the built binary, watched from outside: the
// tiny Whisper model installed as "base", the pipe microphone fed 12 s of
// tone. The session file appears while recording, the overlay maps at the
// bottom centre and the tray icon turns active; the second Alt+Space stops
// the session with its AAC audio file, newest in the session list, and the
// post-processor finishes it. A screenshot (tray, popover, overlay) is kept
// while recording.
#include <gtest/gtest.h>
#include <poll.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "desktop_test_support.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"
#include "support/tiny_whisper.h"
#include "voxtral_service/tiny_voxtral_cache.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Window {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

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

// The session files in the folder, by id.
std::vector<base::Uuid> sessionFiles(const fs::path& folder) {
  std::vector<base::Uuid> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = ".json.gz";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (auto id = base::Uuid::parse(name.substr(0, name.size() - suffix.size()))) out.push_back(*id);
  }
  return out;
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

// A fresh reader each time, so nothing is cached from an earlier look.
std::optional<session::Session> readSession(const fs::path& folder, const base::Uuid& id) {
  base::EventBus bus;
  session::SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  deps.bus = &bus;
  session::SessionStore store(deps);
  return store.loadSession(id);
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

  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }
  fs::path journal(const base::Uuid& id) const { return sessions() / (id.toString() + ".recording"); }

  // Presses Alt+Space until the recording controller takes it (the key is
  // refused until the model has loaded) and returns the new session's id,
  // once its file says it is recording.
  std::optional<base::Uuid> startRecordingWithAltSpace() {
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
      runCommand("xdotool key alt+space");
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

TEST_F(AppBinaryRecording, AltSpaceRecordsTwelveSecondsAndStopsWithAnAacFile) {
  const fs::path sessions = home_.dataHome() / "Mirel" / "sessions";
  std::optional<Window> icon, popover, overlay;
  // Wait for the tray to embed the icon (it shows at the origin first).
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  ASSERT_TRUE(eventually([&] { return (popover = viewableWindow(500, 500)).has_value(); })) << logText();

  EXPECT_FALSE(iconIsRed(icon->id));

  // Alt+Space is ignored until the model has loaded; the recording
  // controller's first trace line shows that a press was taken.
  const std::optional<base::Uuid> id = startRecordingWithAltSpace();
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
    runCommand("xdotool mousemove " + std::to_string(icon->x + 11) + " " + std::to_string(icon->y + 11) + " click 1");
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
  runCommand("xdotool key alt+space");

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

// The popover's main view in the running binary: Alt+Space turns the open
// popover to the live content, Alt+Space again stops, Back returns to the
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
  std::optional<Window> shownPopover(const Window& icon) {
    if (auto shown = viewableWindow(500, 500)) return shown;
    runCommand("xdotool mousemove " + std::to_string(icon.x + 11) + " " + std::to_string(icon.y + 11) + " click 1");
    std::optional<Window> popover;
    eventually([&] { return (popover = viewableWindow(500, 500)).has_value(); });
    return popover;
  }
  void click(const Window& w, int x, int y) {
    runCommand("xdotool mousemove " + std::to_string(w.x + x) + " " + std::to_string(w.y + y) + " click 1");
  }
};

TEST_F(AppBinaryPopover, AltSpaceShowsTheLivePanelBackListsTheSessionQuitExits) {
  std::optional<Window> icon, popover;
  ASSERT_TRUE(eventually([&] { return (icon = viewableWindow(22, 22)).has_value() && icon->x > 1280 / 2; }))
      << logText();
  ASSERT_TRUE(eventually([&] { return (popover = viewableWindow(500, 500)).has_value(); })) << logText();
  EXPECT_EQ(logText().find("Popover view:"), std::string::npos) << "the view loaded without errors";
  grab(*popover, "popover-browser");

  const std::optional<base::Uuid> id = startRecordingWithAltSpace();
  ASSERT_TRUE(id);
  EXPECT_TRUE(eventually([&] { return occurrences("Showing the live content") == 1; })) << logText();
  ASSERT_TRUE(popover = shownPopover(*icon));
  {
    PipeMicrophone microphone(source_->fifo().c_str(), 3);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
  }
  grab(*popover, "popover-live");
  runCommand("xdotool key alt+space");
  // Closed, with its audio file written.
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && !s->isRecording && s->audioFilePath.has_value();
  }, 30s)) << logText();
  // The live panel stays until Back.
  EXPECT_EQ(occurrences("Showing the browser content"), 0u);

  ASSERT_TRUE(popover = shownPopover(*icon));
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
  ASSERT_NO_FATAL_FAILURE(id = startRecordingWithAltSpace());
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] {
    auto s = readSession(sessions(), *id);
    return s && s->isRecording;
  }));

  PipeMicrophone microphone(source_->fifo().c_str(), speech);
  ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 60s));
  EXPECT_GE(microphone.written(), speech.size());
  runCommand("xdotool key alt+space");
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

TEST_F(AppBinaryRecordingVoxtral, AltSpaceAroundTwelveSecondsLeavesSegments) {
  std::vector<float> speech = withSilence(0.5, speak("Please send the meeting notes to everyone before lunch, "
                                                     "then turn left at the next corner and walk two blocks."));
  speech.resize(12 * kSpeechRate, 0.0f);
  std::optional<base::Uuid> id;
  ASSERT_NO_FATAL_FAILURE(id = startRecordingWithAltSpace());
  ASSERT_TRUE(id);
  EXPECT_EQ(occurrences("Voxtral model ready"), 1u) << logText();
  PipeMicrophone microphone(source_->fifo().c_str(), speech);
  ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 60s));
  runCommand("xdotool key alt+space");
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
  const std::optional<base::Uuid> id = startRecordingWithAltSpace();
  ASSERT_TRUE(id);
  const std::string name = readSession(sessions(), *id)->name;

  constexpr int kFedSeconds = 8;
  {
    PipeMicrophone microphone(source_->fifo().c_str(), kFedSeconds);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
    EXPECT_EQ(microphone.written(), kFedSeconds * 16000u);
  }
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
  const std::optional<base::Uuid> id = startRecordingWithAltSpace();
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
