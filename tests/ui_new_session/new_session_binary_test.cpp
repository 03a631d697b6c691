// The built binary under the desktop fixture: "+" opens the new-session
// sheet, "Audio", the drop zone opens "Choose Audio File" (a window of its
// own) in the music folder, the WAV there is named and taken, Ctrl+Return creates: the session
// file and its M4A appear, the log has the sheet's lines, and the new
// session is shown. Watched from outside through the log, files and grabs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/temp_env.h"
#include "support/tone_wav.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Window {
  std::string id;
  int x = 0, y = 0, height = 0;
};

// The viewable popover (500 wide, as high as its content asks).
std::optional<Window> popover() {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  static const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+500x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const std::string id = (*it)[1];
    if (runCommand("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") == std::string::npos) continue;
    return Window{id, std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[2])};
  }
  return std::nullopt;
}

// "+", "Audio", the drop zone, the file typed into "Choose Audio File" and
// Ctrl+Return, in the running binary whose popover shows. `grab` keeps
// pictures of the steps when asked.
void chooseAndCreate(const std::string& fileName, const std::function<std::string()>& logText,
                     const std::function<void(const std::string&)>& grab, std::optional<Window>& w) {
  const auto logged = [&](const std::string& text) { return logText().find(text) != std::string::npos; };
  ASSERT_TRUE(eventually([&] { return (w = popover()).has_value(); })) << logText();
  std::this_thread::sleep_for(500ms);  // the first frames
  const auto click = [&](int x, int y) {
    w = popover();
    ASSERT_TRUE(w.has_value());
    runCommand("xdotool mousemove " + std::to_string(w->x + x) + " " + std::to_string(w->y + y) + " click 1");
    std::this_thread::sleep_for(400ms);
  };
  // "+" sits at the right end of the hint line; the popover grows for the sheet.
  ASSERT_TRUE(eventually([&] {
    click(478, 74);
    return (w = popover()) && w->height >= 530;
  })) << logText();
  grab("binary-new-session-sheet");
  click(354, 64);   // "Audio"
  click(250, 197);  // the drop zone: "Choose or Drop Audio File"
  // No file chooser portal on the fixture's bus: Qt's dialog, a window of
  // its own beside the popover, open in the music folder.
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    static const std::regex titled(R"re((0x[0-9a-f]+) "Choose Audio File": \("mirel" "Mirel"\))re");
    const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(tree, m, titled)) return false;
    dialog = m[1];
    return runCommand("xwininfo -id " + dialog + " 2>/dev/null").find("IsViewable") != std::string::npos;
  })) << runCommand("xwininfo -root -tree 2>/dev/null") << logText();
  EXPECT_TRUE(popover().has_value()) << "the popover stays while its dialog is open";
  std::this_thread::sleep_for(800ms);
  grab("binary-choose-audio-file");
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR"))
    runCommand("import -window " + dialog + " " + (fs::path(keep) / "binary-audio-file-dialog.png").string() + " 2>/dev/null");
  // The name typed is taken in the folder the dialog opened in.
  runCommand("xdotool type --delay 40 " + fileName);
  runCommand("xdotool key Return");
  ASSERT_TRUE(eventually([&] { return logged("[NewSessionSheet] Audio info loaded: "); }, 60s)) << logText();
  EXPECT_TRUE(logged("[NewSessionSheet] Audio file selected: " + fileName));
  runCommand("xdotool key ctrl+Return");
}

TEST(NewSessionBinary, AChosenWavBecomesAnImportedSession) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  fs::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  fs::create_directories(home.root() / "Music");
  writeToneWav(home.root() / "Music" / "talk.wav", 440, 3.0);
  const fs::path sessions = home.dataHome() / "Mirel" / "sessions";
  const fs::path log = home.root() / "app.log";
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log);
  const auto logText = [&] { return readFile(log); };
  const auto logged = [&](const std::string& text) { return logText().find(text) != std::string::npos; };

  std::optional<Window> w;
  const auto grab = [&](const std::string& name) {
    if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR"))
      runCommand("import -window " + w->id + " " + (fs::path(keep) / (name + ".png")).string() + " 2>/dev/null");
  };
  chooseAndCreate("talk.wav", logText, grab, w);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_TRUE(logged("[NewSessionSheet] Audio info loaded: 3.0s"));
  ASSERT_TRUE(eventually([&] { return logged("created without transcription"); })) << logText();
  EXPECT_TRUE(logged("[NewSessionSheet] Creating audio import session from talk.wav, model: none"));
  static const std::regex created(R"(\[NewSessionSheet\] Audio import session ([0-9A-F-]{36}) created without transcription)");
  std::smatch m;
  const std::string all = logText();
  ASSERT_TRUE(std::regex_search(all, m, created)) << all;
  const std::string id = m[1];
  EXPECT_TRUE(fs::exists(sessions / (id + ".json.gz")));
  EXPECT_TRUE(fs::exists(sessions / (id + ".m4a")));
  EXPECT_TRUE(fs::exists(home.root() / "Music" / "talk.wav")) << "a chosen file is never deleted";
  std::this_thread::sleep_for(500ms);
  grab("binary-new-session-created");

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = logText();
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:", "Popover view:"})
    EXPECT_EQ(text.find(complaint), std::string::npos) << complaint << "\n" << text;
}


// A 16 kHz mono 16-bit WAV of a quiet tone, written straight to disk.
void writeLongWav(const fs::path& path, int seconds) {
  const std::uint32_t samples = static_cast<std::uint32_t>(seconds) * 16000u;
  std::string header = "RIFF";
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(36 + samples * 2, 4);
  header += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  header += "data";
  put(samples * 2, 4);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(header.data(), 1, header.size(), f);
  std::vector<std::int16_t> second(16000);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  for (int s = 0; s < seconds; ++s) std::fwrite(second.data(), sizeof(std::int16_t), second.size(), f);
  std::fclose(f);
}

// Killed with SIGKILL while the audio of a 30-minute WAV is being written
// (its temporary M4A is growing): after the next start no session is left
// without its audio. An import is whole or absent.
TEST(NewSessionBinary, AKillDuringALongImportLeavesNoEmptySession) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  fs::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  fs::create_directories(home.root() / "Music");
  writeLongWav(home.root() / "Music" / "meeting.wav", 30 * 60);
  const fs::path sessions = home.dataHome() / "Mirel" / "sessions";
  const fs::path log = home.root() / "app.log";
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log);
  const auto logText = [&] { return readFile(log); };
  std::optional<Window> w;
  chooseAndCreate("meeting.wav", logText, [](const std::string&) {}, w);
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  // The M4A's temporary appears once the audio is decoded and being written.
  const auto writing = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sessions, ec))
      if (entry.path().filename().string().find(".m4a.tmp-") != std::string::npos && entry.file_size(ec) > 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually(writing, 120s)) << logText();
  ::kill(app->pid(), SIGKILL);
  int status = -1;
  ASSERT_EQ(::waitpid(app->pid(), &status, 0), app->pid());
  app.reset();

  const fs::path again = home.root() / "app-again.log";
  app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, again);
  ASSERT_TRUE(eventually([&] { return readFile(again).find("Registered default settings") != std::string::npos; }, 60s))
      << readFile(again);
  std::this_thread::sleep_for(2s);  // the launch's recovery has run
  ::kill(app->pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();

  std::size_t sessionFiles = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sessions, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json.gz")) continue;
    ++sessionFiles;
    const std::string id = name.substr(0, name.size() - 8);
    EXPECT_TRUE(fs::exists(sessions / (id + ".m4a"))) << "session " << id << " has no audio\n" << readFile(again);
  }
  std::cout << sessionFiles << " session files after the kill and the restart" << std::endl;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace mirel::test
