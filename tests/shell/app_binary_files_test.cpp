// The built binary started over damaged files in its folders: a FIFO or a
// link to /dev/zero as a session file or as settings.json, settings nested
// 20,000 and 300,000 deep, and a voice profile whose id is no UUID. Each
// start completes as fast as a clean one (and within seconds), the bad file
// is skipped (left exactly as it was) or set aside as ".bad", nothing else
// changes, and SIGTERM still ends the application.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <regex>

#include "base/event_bus.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session/session_store.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether the application's 500 x 500 popover is mapped: the start has completed.
bool popoverShown() {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  static const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+500x500\+)re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    if (runCommand("xwininfo -id " + (*it)[1].str() + " 2>/dev/null").find("IsViewable") != std::string::npos)
      return true;
  }
  return false;
}

// Every entry under the folder with its kind and, for regular files, its bytes.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = fs::symlink_status(it->path());
    const std::string name = it->path().lexically_relative(folder).string();
    if (fs::is_symlink(status)) {
      out[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_fifo(status)) {
      out[name] = "fifo";
    } else if (fs::is_directory(status)) {
      out[name] = "folder";
    } else {
      out[name] = readFile(it->path());
    }
  }
  return out;
}

std::string nestedSettings(std::size_t depth) {
  return "{\"selectedModel\": \"none\", \"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class AppBinaryFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  }
  // Settings that could not be read leave the defaults, whose model is never fetched here.
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};

  struct Start {
    std::chrono::milliseconds took{0};
    bool completed = false;
    int exitStatus = -1;
    std::string log;
  };
  // Starts the binary over what `prepare` left in a fresh home, waits for the
  // popover, then ends it with SIGTERM.
  Start start(IsolatedHome& home, const std::string& name) {
    Start result;
    const fs::path log = home.root() / (name + ".log");
    const auto began = std::chrono::steady_clock::now();
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log);
    result.completed = eventually([] { return popoverShown(); }, 30s);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    ::kill(app->pid(), SIGTERM);
    int status = -1;
    if (eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }, 15s)) {
      result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    app.reset();
    result.log = readFile(log);
    return result;
  }

  static fs::path sessions(const IsolatedHome& home) { return home.dataHome() / "Mirel" / "sessions"; }
  static fs::path settingsFile(const IsolatedHome& home) { return home.configHome() / "Mirel" / "settings.json"; }
  static fs::path profilesFile(const IsolatedHome& home) {
    return home.dataHome() / "Mirel" / "voice_profiles" / "profiles.json";
  }

  // A settings file and one stored session, as a user has them.
  static base::Uuid prepareHome(const IsolatedHome& home) {
    fs::create_directories(settingsFile(home).parent_path());
    writeFile(settingsFile(home), R"({"selectedModel": "none", "llmEnabled": false, "audioSource": "microphone"})");
    base::EventBus bus;
    session::SessionStore::Dependencies deps;
    const fs::path folder = sessions(home);
    deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    deps.bus = &bus;
    session::SessionStore store(deps);
    const auto s = store.createSession("kept", session::AudioSource::microphone);
    store.stopRecording(s.id);
    return s.id;
  }
};

TEST_F(AppBinaryFiles, BadFilesAreSkippedOrSetAsideAndTheStartCompletes) {
  // The clean start this machine manages, for the comparison.
  std::chrono::milliseconds clean{0};
  {
    IsolatedHome home;
    prepareHome(home);
    const Start s = start(home, "clean");
    ASSERT_TRUE(s.completed) << s.log;
    EXPECT_EQ(s.exitStatus, 0) << s.log;
    clean = s.took;
    std::cout << "clean start: " << clean.count() << " ms" << std::endl;
  }
  const auto limit = std::max<std::chrono::milliseconds>(5s, 2 * clean);

  const std::string profileWithBadId =
      R"([{"audioDuration":1.0,"createdAt":"2026-12-14T20:37:32Z","embedding":[1.0],"id":"not-a-uuid","name":"Bad","updatedAt":"2026-12-14T20:37:32Z"},)"
      R"({"audioDuration":1.0,"createdAt":"2026-12-14T20:37:32Z","embedding":[1.0],"id":"6F1C2B7E-3A41-4C2B-9D0E-1A2B3C4D5E6F","name":"Good","updatedAt":"2026-12-14T20:37:32Z"}])";
  enum class Outcome { skipped, setAside };
  struct Case {
    const char* name;
    // Makes the bad file; returns its path.
    std::function<fs::path(const IsolatedHome&)> make;
    Outcome outcome;
    const char* logLine;
  } cases[] = {
      {"session file as a FIFO",
       [](const IsolatedHome& h) {
         const fs::path f = sessions(h) / (base::Uuid::random().toString() + ".json.gz");
         EXPECT_EQ(::mkfifo(f.c_str(), 0600), 0);
         return f;
       },
       Outcome::skipped, ": not a regular file"},
      {"session file linked to /dev/zero",
       [](const IsolatedHome& h) {
         const fs::path f = sessions(h) / (base::Uuid::random().toString() + ".json.gz");
         fs::create_symlink("/dev/zero", f);
         return f;
       },
       Outcome::skipped, ": not a regular file"},
      {"settings.json as a FIFO",
       [](const IsolatedHome& h) {
         fs::remove(settingsFile(h));
         EXPECT_EQ(::mkfifo(settingsFile(h).c_str(), 0600), 0);
         return settingsFile(h);
       },
       Outcome::skipped, "(not a regular file); settings are kept in memory only"},
      {"settings.json linked to /dev/zero",
       [](const IsolatedHome& h) {
         fs::remove(settingsFile(h));
         fs::create_symlink("/dev/zero", settingsFile(h));
         return settingsFile(h);
       },
       Outcome::skipped, "(not a regular file); settings are kept in memory only"},
      {"settings nested 20,000 deep",
       [](const IsolatedHome& h) {
         writeFile(settingsFile(h), nestedSettings(20'000));
         return settingsFile(h);
       },
       Outcome::setAside, "cannot be parsed; kept as"},
      {"settings nested 300,000 deep",
       [](const IsolatedHome& h) {
         writeFile(settingsFile(h), nestedSettings(300'000));
         return settingsFile(h);
       },
       Outcome::setAside, "cannot be parsed; kept as"},
      {"a voice profile whose id is no UUID",
       [&profileWithBadId](const IsolatedHome& h) {
         fs::create_directories(profilesFile(h).parent_path());
         writeFile(profilesFile(h), profileWithBadId);
         return profilesFile(h);
       },
       Outcome::skipped, "Skipped voice profile entry 0: \"id\" is not a UUID"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    const base::Uuid kept = prepareHome(home);
    const fs::path bad = c.make(home);
    const auto badBefore = listing(bad.parent_path());
    const auto sessionsBefore = listing(sessions(home));

    const Start s = start(home, "bad");
    std::cout << c.name << ": started in " << s.took.count() << " ms" << std::endl;
    ASSERT_TRUE(s.completed) << s.log.substr(0, 20000);
    EXPECT_LE(s.took, limit) << "clean start " << clean.count() << " ms";
    EXPECT_EQ(s.exitStatus, 0) << "SIGTERM ends it: " << s.log.substr(0, 20000);
    EXPECT_NE(s.log.find(c.logLine), std::string::npos) << s.log.substr(0, 20000);
    EXPECT_NE(s.log.find("Loaded 1 sessions from disk"), std::string::npos) << "the good session still loads";

    fs::path badAside = bad;
    badAside += ".bad";
    if (c.outcome == Outcome::skipped) {
      // Exactly as it was: the bad file, and everything beside it.
      const auto after = listing(bad.parent_path());
      const std::string name = bad.filename().string();
      std::string names;
      for (const auto& [n, what] : after) names += n + " (" + what.substr(0, 40) + ")\n";
      ASSERT_TRUE(after.contains(name)) << name << " missing from\n" << names << s.log.substr(0, 20000);
      EXPECT_EQ(after.at(name), badBefore.at(name));
      EXPECT_FALSE(fs::exists(fs::symlink_status(badAside)));
    } else {
      EXPECT_EQ(readFile(badAside), badBefore.at(bad.filename().string())) << "set aside whole";
    }
    // The stored session is untouched, whatever was bad.
    auto sessionsAfter = listing(sessions(home));
    EXPECT_EQ(sessionsAfter.at(kept.toString() + ".json.gz"), sessionsBefore.at(kept.toString() + ".json.gz"));
    for (const auto& [name, what] : sessionsBefore) EXPECT_EQ(sessionsAfter[name], what) << name;
  }
}

}  // namespace
}  // namespace mirel::test
