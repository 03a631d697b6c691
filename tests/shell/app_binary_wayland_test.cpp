// The built binary in a Wayland session: the headless sway of
// scripts/ci/start-wayland (its windows on XWayland), the portal stand-in
// on the bed's own bus and the fixtures' PulseAudio for the sound. A
// Wayland window of a known colour (foot, red, 640x360 at the output's top
// left, over a blue background) is what the screen shows; X11 cannot see it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/uuid.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session_files.h"
#include "support/pipe_source.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"
#include "support/tiny_whisper.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kOutputWidth = 1280;
constexpr int kOutputHeight = 720;

// The default is black, which is neither red nor blue, so a pixel that could not be read fails
// both colour checks.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The limits leave room for lossy JPEG and H.264 and for the window's text: its shade f00000 is
// (240,0,0) and still passes as red.
bool isRed(Rgb c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool isBlue(Rgb c) { return c.b > 200 && c.r < 60 && c.g < 60; }
std::string show(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Wraps a string for the shell. A quote inside closes the quoting, adds an escaped quote and opens
// it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One picture (a movie's frame at `seconds`, or a still) as packed RGB.
struct Picture {
  int width = 0, height = 0;
  // Three bytes a pixel, row after row with no padding; empty when decoding failed.
  std::string rgb;
  // In a picture 1280 wide, (100,100) starts at byte (100 * 1280 + 100) * 3 = 384300. A place
  // beyond the data gives black instead of reading past the end.
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    if (i + 2 >= rgb.size()) return {};
    // Plain char may be signed, and a full channel of 255 would then come out as -1.
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

// Asks ffprobe for the size, then has ffmpeg write one frame as raw bytes, which carry no size of
// their own. If the size cannot be read the picture comes back without pixels, and at() gives
// black throughout.
Picture decode(const fs::path& file, std::optional<double> seconds = std::nullopt) {
  Picture p;
  const std::string size = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                      quoted(file.string()));
  if (std::sscanf(size.c_str(), "%d,%d", &p.width, &p.height) != 2) return p;
  // Put before the input, the option seeks in the file ahead of decoding; a still gets none.
  const std::string seek = seconds ? "-ss " + std::to_string(*seconds) + " " : "";
  // The command's output is the pixel data itself, so error messages must stay out of it.
  p.rgb = runCommand("ffmpeg -v error " + seek + "-i " + quoted(file.string()) +
                     " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  return p;
}

// The Wayland bed for one test, its environment laid over this process's
// (the private XDG folders and PulseAudio stay the test's own).
class WaylandBed {
 public:
  // Runs the start script, reads the variables it left in env.sh and lays some of them over this
  // process's environment. A failed start throws nothing: callers check ready() and print
  // startOutput().
  explicit WaylandBed(const fs::path& dir, const std::string& standinArgs = {}) : dir_(dir) {
    const std::string command = "MIREL_WAYLAND_DIR=" + quoted(dir.string()) +
                                " MIREL_WAYLAND_SCREEN_SOURCE=" + quoted(MIREL_WAYLAND_SCREEN_SOURCE) +
                                " MIREL_WAYLAND_STANDIN_ARGS=" + quoted(standinArgs) + " timeout 180 " +
                                quoted(std::string(MIREL_SOURCE_DIR) + "/scripts/ci/start-wayland") + " 2>&1";
    startOutput_ = runCommand(command);
    // If the script wrote no file the loop reads nothing, values_ stays empty and ready() is
    // false.
    std::ifstream env(dir / "env.sh");
    std::string line;
    // A line such as export DISPLAY=:1 gives the name DISPLAY and the value :1; lines of another
    // form are skipped.
    static const std::regex assignment(R"re(export ([A-Z_]+)=(.*))re");
    while (std::getline(env, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, assignment)) continue;
      std::string value = m[2];
      // printf %q quotes only what needs it; these values are plain paths and names.
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
      values_[m[1]] = value;
    }
    // These are what programs started from the test need to reach the bed. The other exports, such
    // as the output's name, stay in values_ for value() to hand out.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
                             "XDG_CURRENT_DESKTOP"}) {
      if (values_.count(name)) env_.push_back(std::make_unique<ScopedEnv>(name, values_[name]));
    }
    // Qt would pick its Wayland platform if it had one: the windows stay on XWayland.
    env_.push_back(std::make_unique<ScopedEnv>("QT_QPA_PLATFORM", std::nullopt));
  }
  ~WaylandBed() {
    // The overlay ends before the stop script runs, so the script is told of the bed by its folder
    // alone. The red window's process is a member and goes after this body.
    env_.clear();
    runCommand("MIREL_WAYLAND_DIR=" + quoted(dir_.string()) + " " +
               quoted(std::string(MIREL_SOURCE_DIR) + "/scripts/ci/stop-wayland") + " >/dev/null 2>&1");
  }
  bool ready() const { return values_.count("WAYLAND_DISPLAY") > 0; }
  const std::string& startOutput() const { return startOutput_; }
  // An unknown name gives an empty string, not an error.
  std::string value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }

  // The stand-in's record of the calls, one JSON object a line.
  std::string portalCalls() const {
    // gdbus asks the session bus, which is the bed's while the overlay stands. The reply stays
    // gdbus's printed text, so tests search it for fragments and do not parse it.
    return runCommand("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
                      "/org/freedesktop/portal/desktop --method com.velkor.mirel.PortalStandIn.Calls 2>&1");
  }
  // The argument is quoted for the shell. A call that returns nothing prints "()" and a newline;
  // an error comes back as text in the same string.
  std::string standIn(const std::string& method, const std::string& argument) const {
    return runCommand("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
                      "/org/freedesktop/portal/desktop --method com.velkor.mirel.PortalStandIn." +
                      method + " " + quoted(argument) + " 2>&1");
  }

  // A Wayland window of one colour at the output's top left (the bed's
  // sway floats "mirel-test-" windows there, 640x360). Text in a shade of
  // the same red runs through it, so each picture differs from the last.
  void showRedWindow() {
    // The loop prints about every 20 ms, far oftener than the 10 frames a second the movie is set
    // to. The cursor is red too and there is no padding, so a sample inside the window does not
    // hit another colour.
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"foot", "--app-id=mirel-test-red", "-o", "colors.background=ff0000", "-o",
                                 "colors.foreground=f00000", "-o", "cursor.color=ff0000 ff0000", "-o", "pad=0x0",
                                 "sh", "-c", "while :; do printf '%s' \"$(date +%N)\"; sleep 0.02; done"},
        dir_ / "foot.log");
  }
  // The output as the compositor shows it now.
  Picture grab() const {
    // The output's name comes from env.sh, and the time limit keeps a compositor that does not
    // answer from hanging the test.
    const fs::path file = dir_ / "grab.png";
    runCommand("timeout 10 grim -o " + quoted(value("MIREL_WAYLAND_OUTPUT")) + " " + quoted(file.string()) + " 2>/dev/null");
    return decode(file);
  }

 private:
  fs::path dir_;
  std::string startOutput_;
  // All that env.sh exported, including what is not laid over the environment.
  std::map<std::string, std::string> values_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ChildProcess> window_;
};

class AppBinaryWayland : public testing::Test {
 protected:
  void SetUp() override {
    if (!PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
    // Made here and not with the fixture, so that no source is loaded when the check above skips
    // the test.
    source_.emplace();
    ASSERT_TRUE(source_->loaded()) << source_->error();
    // The settings select "base", so the tiny model is put in the folder of that name.
    writeTinyWhisper(home_.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "base");
  }
  void TearDown() override {
    // The app goes before the bed whose display and bus it is using.
    app_.reset();
    bed_.reset();
  }

  void startBed(const std::string& standinArgs = {}) {
    bed_ = std::make_unique<WaylandBed>(home_.root() / "wayland", standinArgs);
    ASSERT_TRUE(bed_->ready()) << bed_->startOutput();
  }
  void startApp(const std::string& settings) {
    fs::create_directories(home_.configHome() / "Mirel");
    // Written before the launch, so that the app starts with these settings.
    writeFile(home_.configHome() / "Mirel/settings.json", settings);
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log());
    // A toggle sent before it holds the instance lock would start a second one.
    ASSERT_TRUE(eventually([&] { return !busName().empty(); }, 30s)) << logText();
  }
  // The running instance's unique name on the bus, from its lock file.
  std::string busName() const {
    // A record with the line "bus :1.42" gives ":1.42". Without the closing newline the result is
    // empty, so a half-written record is not taken for a name and startApp() goes on waiting.
    const std::string record = readFile(home_.runtimeDir() / "com.velkor.mirel.lock");
    const auto at = record.find("bus ");
    if (at == std::string::npos) return {};
    const auto end = record.find('\n', at);
    return end == std::string::npos ? std::string() : record.substr(at + 4, end - at - 4);
  }

  fs::path log() const { return home_.root() / "app.log"; }
  std::string logText() const { return readFile(log()); }
  // Reads the log anew and counts from the app's launch on, so a caller waiting for a new line
  // compares with a count taken earlier.
  std::size_t occurrences(const std::string& text) const {
    const std::string all = logText();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }

  // `mirel --toggle-recording` through the running instance.
  std::string toggle(const std::string& action = "--toggle-recording") {
    // Bounded: without a running instance the command would become one.
    return runCommand("timeout 20 " + quoted(MIREL_APP_BINARY) + " " + action + " 2>&1");
  }

  // Asks for a recording with `press` until one starts (the start is refused
  // until the model has loaded); the new session's id.
  std::optional<base::Uuid> startRecordingWith(const std::function<void()>& press) {
    // Two log lines tell the stages apart: this one says that the request arrived, the next that a
    // session really began.
    const std::string taken = "[Recording] startRecording() called";
    const std::string started = "Started recording session";
    // Counted beforehand because an earlier recording in the same test has left this line in the
    // log already.
    const std::size_t startedBefore = occurrences(started);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool pressed = false;
    while (!pressed && std::chrono::steady_clock::now() < deadline) {
      const std::size_t seen = occurrences(taken);
      press();
      // No sign of the request within 10 s: press again, as long as the 90 s last.
      if (!eventually([&] { return occurrences(taken) > seen; }, 10s)) continue;
      // The press is a toggle, so the outcome is awaited before another one: pressing again too
      // soon would stop a recording that had just begun. No start within 2 s counts as a refusal.
      pressed = eventually([&] { return occurrences(started) > startedBefore; }, 2s);
      if (!pressed) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(pressed) << logText();
    if (!pressed) return std::nullopt;
    std::optional<base::Uuid> id;
    EXPECT_TRUE(eventually([&] {
      // Earlier sessions lie in the same folder with isRecording false, so the flag picks out the
      // new one.
      for (const auto& file : sessionFiles(sessions())) {
        auto s = readSession(sessions(), file);
        if (s && s->isRecording) id = file;
      }
      return id.has_value();
    })) << logText();
    return id;
  }
  bool stopped(const base::Uuid& id) {
    // Judged by the session file, not the log. A file that cannot be read yet counts as not
    // stopped.
    return eventually([&] {
      auto s = readSession(sessions(), id);
      return s && !s->isRecording;
    }, 30s);
  }

  // The two flags choose movie and screenshots; the rest is fixed. The movie test's frame limits
  // rest on the frame rate of 10 given here.
  static std::string settings(bool movie, bool screenshots) {
    return std::string(R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
               "saveSessionAudio": true, "speakerDetectionEnabled": false, "silenceGateEnabled": false,
               "screenRecordingFrameRate": 10, "screenshotInterval": 2, "screenRecordingEnabled": )") +
           (movie ? "true" : "false") + R"(, "screenshotSeriesEnabled": )" + (screenshots ? "true" : "false") + "}";
  }

  IsolatedHome home_;
  // Empty until SetUp has found the sound server.
  std::optional<PipeSource> source_;
  std::unique_ptr<WaylandBed> bed_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinaryWayland, TheMovieAndTheScreenshotsShowTheWaylandWindow) {
  startBed();
  bed_->showRedWindow();
  // (100,100) lies inside the 640x360 window and (1000,500) on the background. Both must show
  // before the app starts, or the first pictures could lack the window.
  ASSERT_TRUE(eventually([&] {
    const Picture p = bed_->grab();
    return p.width == kOutputWidth && isRed(p.at(100, 100)) && isBlue(p.at(1000, 500));
  }, 30s)) << "the red window did not show";
  startApp(settings(true, true));

  // The desktop's sound: a tone played into the fixtures' default sink.
  const auto id = startRecordingWith([&] { toggle(); });
  ASSERT_TRUE(id);
  const std::string playing = "paplay --raw --rate=48000 --channels=2 --format=float32le";
  // The tone lasts 8 s, longer than the 5 s recorded below, so it does not run out before the
  // recording stops.
  ChildProcess tone({"sh", "-c", "ffmpeg -v error -f lavfi -i 'sine=frequency=440:sample_rate=48000' -t 8 -ac 2 "
                                 "-f f32le - | " + playing},
                    home_.root() / "tone.log");
  std::this_thread::sleep_for(5s);
  toggle();
  ASSERT_TRUE(stopped(*id)) << logText();

  const fs::path movie = sessions() / id->toString() / "videos" / "recording_001.mp4";
  // The movie is awaited on its own, as the session can be marked stopped before the file is in
  // place.
  ASSERT_TRUE(eventually([&] { return fs::exists(movie); }, 30s)) << logText();
  // With -count_frames ffprobe decodes the stream, so nb_read_frames is a real count and not a
  // figure from the header.
  const std::string video = runCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=noprint_wrappers=1 " +
      quoted(movie.string()));
  EXPECT_NE(video.find("codec_name=h264"), std::string::npos) << video;
  EXPECT_NE(video.find("width=1280"), std::string::npos) << video;
  EXPECT_NE(video.find("height=720"), std::string::npos) << video;
  EXPECT_NE(video.find("r_frame_rate=10/1"), std::string::npos) << video;
  const std::string sound = runCommand(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of "
      "default=noprint_wrappers=1 " + quoted(movie.string()));
  EXPECT_NE(sound.find("codec_name=aac"), std::string::npos) << sound;
  EXPECT_NE(sound.find("sample_rate=48000"), std::string::npos) << sound;
  const std::string duration = runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                          quoted(movie.string()));
  // About 5 s were recorded; the limit leaves a second for starting and stopping.
  EXPECT_GT(std::atof(duration.c_str()), 4.0) << duration;
  // The window changes all the time: a picture at (nearly) every tick.
  long frames = 0;
  // 15 is the length of "nb_read_frames=". If the field is missing, frames stays 0 and the lower
  // limit below fails.
  if (auto at = video.find("nb_read_frames="); at != std::string::npos) frames = std::atol(video.c_str() + at + 15);
  // For a movie of 5 s at 10 frames a second the limits are 35 and 52: some ticks may be missed,
  // but frames must not pile up.
  EXPECT_GE(frames, static_cast<long>(std::atof(duration.c_str()) * 10 * 0.7)) << video << duration;
  EXPECT_LE(frames, static_cast<long>(std::atof(duration.c_str()) * 10 + 2)) << video << duration;
  const std::string volume = runCommand("ffmpeg -v info -i " + quoted(movie.string()) +
                                        " -map 0:a -af volumedetect -f null - 2>&1 | grep max_volume");
  // Stays this low if ffmpeg reports no volume, so a missing sound track fails the check.
  double maxVolume = -100;
  if (auto at = volume.find("max_volume:"); at != std::string::npos) maxVolume = std::atof(volume.c_str() + at + 11);
  EXPECT_GT(maxVolume, -30.0) << "the desktop's tone is in the sound track: " << volume;

  for (double seconds : {1.0, 3.0}) {
    // (320,180) is the middle of the red window. Two moments are looked at, so a picture that is
    // right only at the start does not pass.
    const Picture frame = decode(movie, seconds);
    ASSERT_EQ(frame.width, kOutputWidth);
    EXPECT_TRUE(isRed(frame.at(320, 180))) << seconds << " s: " << show(frame.at(320, 180));
    EXPECT_TRUE(isBlue(frame.at(1000, 500))) << seconds << " s: " << show(frame.at(1000, 500));
  }

  // The screenshots came from the same stream while the movie ran.
  const fs::path shots = sessions() / id->toString() / "screenshots";
  std::vector<fs::path> jpegs;
  for (const auto& entry : fs::directory_iterator(shots)) jpegs.push_back(entry.path());
  ASSERT_GE(jpegs.size(), 2u);
  for (const auto& jpeg : jpegs) {
    const Picture p = decode(jpeg);
    EXPECT_TRUE(isRed(p.at(320, 180))) << jpeg << " " << show(p.at(320, 180));
    EXPECT_TRUE(isBlue(p.at(1000, 500))) << jpeg << " " << show(p.at(1000, 500));
  }
  // No call to the screenshot portal may appear: that shows the pictures were taken from the
  // movie's stream.
  const std::string calls = bed_->portalCalls();
  EXPECT_EQ(calls.find("Screenshot.Screenshot"), std::string::npos) << calls;
  // One monitor, the pointer drawn in, kept until revoked.
  EXPECT_NE(calls.find(R"("types": 1)"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("cursor_mode": 2)"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("persist_mode": 2)"), std::string::npos) << calls;

  // A second recording shows the desktop the token the first was given.
  const auto second = startRecordingWith([&] { toggle(); });
  ASSERT_TRUE(second);
  // The token appears as restore_token only when the app hands it back, so finding it proves that
  // the first start's token was kept and used.
  EXPECT_TRUE(eventually([&] { return bed_->portalCalls().find(R"("restore_token": "standin-token-1")") != std::string::npos; }))
      << bed_->portalCalls();
  toggle();
  ASSERT_TRUE(stopped(*second)) << logText();
  EXPECT_TRUE(eventually([&] { return fs::exists(sessions() / second->toString() / "videos" / "recording_001.mp4"); }, 30s));
}

// The counterpart of the test above: with the movie off there must be screenshot calls, no screen
// cast and no videos folder.
TEST_F(AppBinaryWayland, WithoutAMovieTheScreenshotsComeFromTheScreenshotPortal) {
  startBed();
  bed_->showRedWindow();
  ASSERT_TRUE(eventually([&] { return isRed(bed_->grab().at(100, 100)); }, 30s));
  startApp(settings(false, true));
  const auto id = startRecordingWith([&] { toggle(); });
  ASSERT_TRUE(id);
  const fs::path shots = sessions() / id->toString() / "screenshots";
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    // The folder may not exist before the first picture. With the error code the iterator is then
    // the end one, the distance is 0 and the polling goes on instead of throwing.
    return std::distance(fs::directory_iterator(shots, ec), fs::directory_iterator()) >= 2;
  }, 20s)) << logText();
  toggle();
  ASSERT_TRUE(stopped(*id)) << logText();
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(shots)) {
    const Picture p = decode(entry.path());
    EXPECT_TRUE(isRed(p.at(320, 180))) << entry.path() << " " << show(p.at(320, 180));
    EXPECT_TRUE(isBlue(p.at(1000, 500))) << entry.path() << " " << show(p.at(1000, 500));
    ++seen;
  }
  // Without this an empty folder would pass, since the loop would have checked nothing.
  EXPECT_GE(seen, 2u);
  const std::string calls = bed_->portalCalls();
  EXPECT_NE(calls.find("Screenshot.Screenshot"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("ScreenCast.Start"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(sessions() / id->toString() / "videos"));
}

TEST_F(AppBinaryWayland, ARefusedScreenCastIsSaidOnceAndTheAudioRecordingGoesOn) {
  startBed("--refuse ScreenCast");
  startApp(settings(true, false));
  // Two rounds tell the two messages apart: the failed start is logged for each recording, the
  // refusal is told to the user a single time.
  for (int round = 0; round < 2; ++round) {
    const auto id = startRecordingWith([&] { toggle(); });
    ASSERT_TRUE(id);
    PipeMicrophone microphone(source_->fifo().c_str(), 3);
    // The sound is played out before the stop, so the recording has audio to store.
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
    // The log spans both rounds, so the count must be 1 after the first and 2 after the second.
    EXPECT_TRUE(eventually([&] { return occurrences("Failed to start screen recording") == static_cast<std::size_t>(round + 1); }))
        << logText();
    toggle();
    ASSERT_TRUE(stopped(*id)) << logText();
    // The session's path and the file itself are both awaited, because they may follow the stop.
    ASSERT_TRUE(eventually([&] {
      auto s = readSession(sessions(), *id);
      return s && s->audioFilePath.has_value() && fs::exists(sessions() / (id->toString() + ".m4a"));
    }, 30s)) << logText();
    EXPECT_FALSE(fs::exists(sessions() / id->toString() / "videos" / "recording_001.mp4"));
  }
  EXPECT_EQ(occurrences("Screen recording was not allowed"), 1u) << logText();
}

TEST_F(AppBinaryWayland, TheToggleCommandAndTheApplicationActionStartAndStopARecording) {
  startBed("--without GlobalShortcuts");
  startApp(settings(false, false));
  const auto first = startRecordingWith([&] { toggle(); });
  ASSERT_TRUE(first);
  // Standard error is in the result too, so an empty string means that the command had nothing to
  // complain of.
  EXPECT_EQ(toggle(), "");
  ASSERT_TRUE(stopped(*first)) << logText();

  // What a desktop's shortcut settings (or a desktop-entry action) send.
  const std::string name = busName();
  ASSERT_FALSE(name.empty());
  const auto action = [&] {
    // The empty list and the empty dictionary are the call's remaining arguments: the action takes
    // no parameter and no platform data is sent.
    runCommand("gdbus call --session --dest " + name +
               " --object-path /com/velkor/mirel --method org.freedesktop.Application.ActivateAction "
               "toggle-recording '[]' '{}' 2>&1");
  };
  const auto second = startRecordingWith(action);
  ASSERT_TRUE(second);
  action();
  ASSERT_TRUE(stopped(*second)) << logText();
  // With no shortcuts portal the log must name the command that the user can bind by hand.
  EXPECT_NE(logText().find("bind mirel --toggle-recording"), std::string::npos) << logText();
}

TEST_F(AppBinaryWayland, TheShortcutsPortalsPressAndReleaseRecordAndDictate) {
  startBed();
  startApp(settings(false, false));
  // Keys are pressed only after the log says the shortcuts are registered.
  ASSERT_TRUE(eventually([&] { return occurrences("through the desktop's shortcuts portal") == 1; }, 30s)) << logText();
  // A press with its release at once is a tap, which toggles; the same pair further down stops the
  // recording.
  const auto id = startRecordingWith([&] {
    bed_->standIn("Press", "record");
    bed_->standIn("Release", "record");
  });
  ASSERT_TRUE(id);
  bed_->standIn("Press", "record");
  bed_->standIn("Release", "record");
  ASSERT_TRUE(stopped(*id)) << logText();

  // Held for a second and released: one dictation, recorded and transcribed.
  PipeMicrophone microphone(source_->fifo().c_str(), 3);
  EXPECT_EQ(bed_->standIn("Press", "dictate"), "()\n");
  // The hold is timed from the moment the app has seen the key go down. A count of exactly 1 also
  // rules out a repeated key-down.
  EXPECT_TRUE(eventually([&] { return occurrences("[Dictation] handleDictateKeyDown()") == 1; })) << logText();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bed_->standIn("Release", "dictate"), "()\n");
  EXPECT_TRUE(eventually([&] { return occurrences("[Dictation] handleDictateKeyUp()") == 1; })) << logText();
}

// Dictation with Whisper tiny.en's real weights, toggled by the application
// action as a desktop's own shortcut would: the text goes onto the
// clipboard (XWayland's CLIPBOARD, which the desktop shares) and Control+V
// through the RemoteDesktop portal, else one notice says to paste.
class AppBinaryWaylandDictation : public AppBinaryWayland {
 protected:
  void SetUp() override {
    AppBinaryWayland::SetUp();
    // A skip in the base class returns from its SetUp alone, so without this check the setup would
    // go on here.
    if (IsSkipped()) return;
    const fs::path folder = home_.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "base";
    // The base class wrote its tiny model here. These tests read the text that comes out, so the
    // real weights are linked in its place.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
      fs::create_symlink(realTinyEnglishWhisper() / name, folder / name);
  }
  static std::string dictationSettings() {
    return R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone", "dictateEnabled": true,
               "speakerDetectionEnabled": false, "silenceGateEnabled": false})";
  }
  // Toggles dictation on (until it records), speaks, toggles it off.
  void dictate(const std::string& sentence) {
    // Made before dictation is switched on, so the time the speech takes to make is not recorded.
    // The silence keeps the first and last sounds off the edges.
    const auto speech = withSilence(0.3, speak(sentence), 0.5);
    const std::string started = "[Dictation] startCapture";
    bool recording = false;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!recording && std::chrono::steady_clock::now() < deadline) {
      toggle("--toggle-dictation");
      // The action is a toggle, so the counts tell its state: two downs and one up mean recording,
      // one of each means off. A toggle with no effect within 3 s is sent again.
      recording = eventually([&] { return occurrences("handleDictateKeyDown") > occurrences("handleDictateKeyUp") &&
                                          logText().find("launching startDictation") != std::string::npos; }, 3s);
    }
    ASSERT_TRUE(recording) << logText();
    std::this_thread::sleep_for(1s);
    PipeMicrophone microphone(source_->fifo().c_str(), speech);
    // The whole sentence must have been read before the toggle below, or its end would be cut off.
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
    toggle("--toggle-dictation");
  }
  std::string clipboard() { return runCommand("timeout 5 xclip -selection clipboard -o 2>/dev/null"); }
};

TEST_F(AppBinaryWaylandDictation, TheRemoteDesktopKeyboardPastesWithControlV) {
  startBed();
  startApp(dictationSettings());
  // A failed assertion in dictate() leaves only that function; the macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(dictate("Hello world."));
  std::string text;
  // The first letter is left out, so "Hello" and "hello" both match.
  EXPECT_TRUE(eventually([&] { return (text = clipboard()).find("ello") != std::string::npos; }, 60s))
      << text << "\n" << logText();
  std::string calls;
  EXPECT_TRUE(eventually([&] {
    calls = bed_->portalCalls();
    // Control's release is the last of the four key events, so once it is there the list is
    // complete.
    return calls.find("65507, 0]") != std::string::npos;
  }, 30s)) << calls << "\n" << logText();
  // Control down, v down, v up, Control up, in that order.
  std::vector<std::string> keys;
  // Captures the key and its state, joined below without a gap: key 118, which is v, with state 1
  // for down gives "1181", and with 0 for up "1180".
  static const std::regex keysym(R"re(NotifyKeyboardKeysym", "args": \["[^"]+", \{\}, (\d+), (\d)\])re");
  for (std::sregex_iterator it(calls.begin(), calls.end(), keysym), end; it != end; ++it)
    keys.push_back((*it)[1].str() + (*it)[2].str());
  EXPECT_EQ(keys, (std::vector<std::string>{"655071", "1181", "1180", "655070"})) << calls;
  // One consent, its token kept for the next start.
  EXPECT_NE(calls.find(R"("types": 1, "persist_mode": 2)"), std::string::npos) << calls;
  // Polled, because the settings file may be written after the keys were sent. The pattern has no
  // space after the colon and so depends on how the app formats its JSON.
  EXPECT_TRUE(eventually([&] {
    return readFile(home_.configHome() / "Mirel/settings.json").find(R"("remoteDesktopRestoreToken":"standin-token-1")") !=
           std::string::npos;
  })) << readFile(home_.configHome() / "Mirel/settings.json");
  // The notice belongs to the case in which the paste could not be sent.
  EXPECT_EQ(occurrences("Copied — press Ctrl+V to paste"), 0u) << logText();
}

TEST_F(AppBinaryWaylandDictation, WithoutTheRemoteDesktopPortalTheClipboardHoldsTheTextAndANoticeSaysSo) {
  startBed("--without RemoteDesktop");
  startApp(dictationSettings());
  ASSERT_NO_FATAL_FAILURE(dictate("Hello world."));
  std::string text;
  EXPECT_TRUE(eventually([&] { return (text = clipboard()).find("ello") != std::string::npos; }, 60s))
      << text << "\n" << logText();
  EXPECT_TRUE(eventually([&] { return occurrences("Copied — press Ctrl+V to paste") >= 1; }, 30s)) << logText();
  // Looked at after the notice has appeared, when the app has already chosen the clipboard over
  // the keyboard.
  EXPECT_EQ(bed_->portalCalls().find("NotifyKeyboardKeysym"), std::string::npos);
}

}  // namespace
}  // namespace mirel::test
