/*
 * Puts the sheet model, its creator and a session store into one isolated home, so a test can act
 * on the sheet and then look at what reached the store, the drop folder and the fakes.
 * makeCreator() wires the parts together, and open() calls it on first use before attaching a new
 * sheet. Work posted to the main queue waits until pump() runs it, which choose() and drop() do
 * for the test by default. withGenerator and realCatalogue are read while the creator is built, so
 * a test sets them before the first open().
 */
#pragma once
// The new-session sheet over real parts: the session store and its audio
// import on temporary XDG folders, the private drop folder, the shared task
// pool, real audio files made with ffmpeg. Scripted: the language model, the
// re-transcription service, the file chooser and, when a test holds it, the
// duration reader. The main queue is manual: pump() runs it until a
// condition holds.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_utils.h"
#include "base/main_queue.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "session/session_store.h"
#include "support/fake_model_catalogue.h"
#include "support/temp_env.h"
#include "support/tone_wav.h"
#include "transcription/retranscription_services.h"
#include "ui/popover/new_session/new_session_creator.h"
#include "ui/popover/new_session/new_session_sheet_model.h"
#include "ui/shared/settings_opener.h"

namespace mirel::test {

namespace fs = std::filesystem;

// `n` distinct words.
inline std::string wordText(int n) {
  std::string text;
  // The space goes in front of every word but the first, so an n of 3 gives "w0 w1 w2" with
  // nothing trailing, and 0 gives an empty string.
  for (int i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

inline QCoreApplication& coreApp() {
  // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so all three
  // need static storage.
  static int argc = 1;
  static char name[] = "new_session_test";
  static char* argv[] = {name, nullptr};
  // Qt allows one application object per process, so an existing one is reused. One created here
  // is never deleted, which keeps it out of static destruction.
  static auto* app = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *app;
}

// Runs Qt's events (the manual main queue aside) until `done` holds, for at
// most 15 s.
inline bool spinEventsUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, for a condition that came true during the final round.
  return done();
}

// Threads seen by the pieces that must stay off the main thread.
struct ThreadLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  // Must be called on the thread being observed, because the id is taken from the caller.
  void record(std::string what) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(what), std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so a test can walk it while workers still record.
  std::vector<std::pair<std::string, std::thread::id>> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Called from worker threads while the test looks on: the switches and the counter are atomic and
// the call log has a mutex. `answers` has neither, so it is to be set before a generation starts.
class ScriptedGenerator final : public transcription::MetadataGenerator {
 public:
  struct Call {
    std::string transcript;
    common::Constants::SummaryDetailLevel level;
    std::optional<std::string> refinement;
  };
  std::atomic<bool> available{true};
  std::atomic<bool> throws{false};
  Answers answers{"AI Title", "AI summary", {"alpha", "beta"}, {{"Speaker 1", "positive"}}};

  bool checkAvailability() override {
    ++availabilityChecks;
    return available;
  }
  Answers generateAll(const std::string& transcript, common::Constants::SummaryDetailLevel level,
                      const std::optional<std::string>& refinement) override {
    {
      // The call is logged before the throw below, so a failed generation is in calls() too. The
      // inner block drops the lock before the answer is copied.
      std::lock_guard lock(mutex_);
      calls_.push_back({transcript, level, refinement});
    }
    if (throws) throw std::runtime_error("The model went away");
    return answers;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<int> availabilityChecks{0};

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Only notes what was asked for. retranscribe() leaves `running` alone, so a test that wants a
// busy service sets the flag itself.
class FakeRetranscriber final : public ui::popover::SessionRetranscriber {
 public:
  bool running = false;
  std::vector<std::pair<base::Uuid, std::string>> calls;
  bool isTranscribing() const override { return running; }
  void retranscribe(const base::Uuid& id, const std::string& model) override { calls.emplace_back(id, model); }
};

class FakeChooser final : public ui::popover::AudioFileChooser {
 public:
  // An empty value plays the user cancelling the chooser. It is not used up: the same file is
  // given at each request until the test changes it.
  std::optional<fs::path> next;
  int asked = 0;
  void chooseAudioFile(std::function<void(std::optional<fs::path>)> done) override {
    ++asked;
    // Answers inside the call, before chooseAudioFile() returns, so `next` has to be set
    // beforehand.
    done(next);
  }
};

// A duration reader that answers only when released, file by file.
class HeldDurationReader {
 public:
  std::optional<double> read(const fs::path& file) {
    std::unique_lock lock(mutex_);
    // Noted before the wait, so waitStarted() can tell the test that a reader is now held here.
    started_.insert(file);
    cv_.notify_all();
    // The condition looks at this file alone, so releasing one file leaves readers of others
    // waiting. That lets a test finish two reads in the reverse of their starting order.
    cv_.wait(lock, [&] { return released_.count(file) > 0; });
    // A scripted answer wins; without one the real duration is read from the file.
    return answers_.count(file) ? answers_[file] : audio::AudioUtils::audioFileDuration(file);
  }
  // May come before the read: the file stays in released_, so a later read() passes straight
  // through. Leaving out `answer` means the real duration.
  void release(const fs::path& file, std::optional<double> answer = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (answer) answers_[file] = answer;
    released_.insert(file);
    cv_.notify_all();
  }
  bool waitStarted(const fs::path& file) {
    std::unique_lock lock(mutex_);
    // False after ten seconds without a read of this file, so a missing read fails the test and
    // does not hang it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.count(file) > 0; });
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    for (const auto& f : started_) released_.insert(f);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<fs::path> started_, released_;
  std::map<fs::path, std::optional<double>> answers_;
  bool hold_ = true;
};

// Audio files made once per run with ffmpeg (a 3 s tone in each form).
inline const fs::path& audioFiles() {
  static const fs::path dir = [] {
    // The process id keeps test processes that run side by side out of each other's folder.
    auto d = fs::temp_directory_path() / ("mirel-new-session-audio-" + std::to_string(::getpid()));
    fs::create_directories(d);
    writeToneWav(d / "talk.wav", 440, 3.0);
    const std::string in = (d / "talk.wav").string();
    for (const char* out : {"talk.mp3", "talk.flac", "talk.ogg"}) {
      // -nostdin keeps ffmpeg from reading the terminal and -y overwrites without a question, so
      // the command cannot stop for input.
      const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + in + "' '" + (d / out).string() + "'";
      // ADD_FAILURE marks the test as failed but goes on, so the remaining files are still made.
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "ffmpeg could not make " << out;
    }
    // The same sound under an upper-case extension, for code that must not depend on the case of
    // the name.
    fs::copy_file(d / "talk.wav", d / "Talk.WAV", fs::copy_options::overwrite_existing);
    std::string noise(4096, '\0');
    // A fixed pattern that starts 13, 151, 38, so the file is the same in every run. It has no
    // RIFF header, which makes it a .wav by name only.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    writeFile(d / "x.wav", noise);
    // atexit takes a plain function, so the lambda cannot capture `d` and builds the path again.
    // The error code keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("mirel-new-session-audio-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

class SheetFixture : public testing::Test {
 protected:
  SheetFixture() {
    coreApp();
    queue_ = std::make_shared<base::ManualMainQueue>();
    // Installed before the store is built, so anything that asks for the shared queue from here on
    // gets the manual one.
    base::MainQueue::setShared(queue_);
    settings = std::make_unique<base::SettingsStore>(home.configHome() / "Mirel" / "settings.json");
    settings->setBool("llmEnabled", true);
    session::SessionStore::Dependencies storeDeps;
    storeDeps.sessionsDirectory = [this] { return std::optional(sessionsDir()); };
    storeDeps.bus = &bus;
    storeDeps.saveAsM4A = [this](std::span<const float> samples, const fs::path& to) {
      // Notes the thread, then does the real save, so a test can check where the import ran
      // without changing its result.
      threads.record("import");
      session::SessionStore::defaultSaveAsM4A(samples, to);
    };
    store = std::make_unique<session::SessionStore>(storeDeps);
  }
  ~SheetFixture() override {
    // Readers still waiting are let go first, or their pool threads would stay blocked while the
    // fixture is taken down.
    if (held) held->releaseAll();
    sheet.reset();
    // Whatever the pool still delivers reaches nothing.
    pump([] { return false; }, std::chrono::milliseconds(50));
    creator.reset();
    store.reset();
    base::MainQueue::setShared(nullptr);
  }

  fs::path sessionsDir() const { return home.dataHome() / "Mirel" / "sessions"; }
  fs::path dropDir() const { return home.cacheHome() / "Mirel" / "AudioDrops"; }
  static fs::path file(const std::string& name) { return audioFiles() / name; }

  ui::popover::NewSessionCreator& makeCreator() {
    ui::popover::NewSessionCreator::Dependencies d;
    d.store = store.get();
    d.settings = settings.get();
    d.mainQueue = queue_.get();
    d.catalogue = realCatalogue ? realCatalogue : &catalogue;
    d.settingsOpener = &opener;
    d.services.metadata = withGenerator ? &generator : nullptr;
    d.services.retranscriber = &retranscriber;
    d.services.chooser = &chooser;
    d.services.readDuration = [this](const fs::path& f) -> std::optional<double> {
      threads.record("duration");
      // Looked up at each read, so a test may install `held` after the creator has been built.
      if (held) return held->read(f);
      return audio::AudioUtils::audioFileDuration(f);
    };
    d.services.copyDrop = [this](const fs::path& from, const std::string& ext) {
      threads.record("copy");
      return ui::popover::AudioDropFolder().copyIn(from, ext);
    };
    d.select = [this](const session::Session& s) { selected = s; };
    // As the view's loader does: the sheet goes once the current call returns.
    d.closeSheet = [this] {
      ++closes;
      // The sheet may be the caller here, and resetting it directly would destroy it in the middle
      // of its own method. `closes` goes up at once, but `sheet` stays set until the queue is next
      // run.
      queue_->post([this] { sheet.reset(); });
    };
    d.printLine = [this](const std::string& line) { printed.push_back(line); };
    creator = std::make_unique<ui::popover::NewSessionCreator>(std::move(d));
    return *creator;
  }

  ui::popover::NewSessionSheetModel& open() {
    // The creator is kept from one sheet to the next, so reopening shows what it carries over.
    if (!creator) makeCreator();
    sheet = std::make_unique<ui::popover::NewSessionSheetModel>();
    sheet->setCreator(creator.get());
    return *sheet;
  }

  // Runs the main queue until `done` holds or the time is up.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      queue_->runPending();
      // Checked after the queue has run and before the time, so even a zero timeout gives one full
      // round.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Chooses a file through the chooser and waits for its duration.
  void choose(const fs::path& f, bool wait = true) {
    chooser.next = f;
    sheet->chooseAudioFile();
    // The assertion returns from this helper only; the test itself continues. With `wait` false
    // the test can look at the sheet while the duration is still loading.
    if (wait) ASSERT_TRUE(pump([&] { return !sheet->isLoadingAudioInfo(); }));
  }

  void drop(const QList<QUrl>& urls, bool wait = true) {
    const auto before = sheet ? sheet->selectedAudioFile() : std::nullopt;
    const auto shown = sheet->showError();
    sheet->handleDrop(urls);
    if (wait)
      ASSERT_TRUE(pump([&] {
        // Three ends are possible: the sheet closed, the error display changed, or another file
        // was selected and its duration has arrived. A drop that changes none of them, such as the
        // same file again, would run into the timeout, so it needs `wait` false.
        return !sheet || sheet->showError() != shown ||
               (sheet->selectedAudioFile() != before && !sheet->isLoadingAudioInfo());
      }));
  }

  static QUrl url(const fs::path& f) { return QUrl::fromLocalFile(QString::fromStdString(f.string())); }

  std::vector<fs::path> dropFolderFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list and no exception. The order of the
    // entries is unspecified.
    for (const auto& e : fs::directory_iterator(dropDir(), ec)) out.push_back(e.path());
    return out;
  }

  bool printedLine(const std::string& line) const {
    return std::find(printed.begin(), printed.end(), line) != printed.end();
  }

  // Declared first and so destroyed last: the temporary folders outlive the members that use them.
  IsolatedHome home;
  std::shared_ptr<base::ManualMainQueue> queue_;
  base::EventBus bus;
  std::unique_ptr<base::SettingsStore> settings;
  std::unique_ptr<session::SessionStore> store;
  FakeModelCatalogue catalogue;
  // Not owned. When set it takes the place of the fake catalogue.
  ui::popover::ModelCatalogue* realCatalogue = nullptr;
  ui::shared::SettingsOpener opener;
  ScriptedGenerator generator;
  bool withGenerator = true;
  FakeRetranscriber retranscriber;
  FakeChooser chooser;
  std::unique_ptr<HeldDurationReader> held;
  ThreadLog threads;
  std::vector<std::string> printed;
  std::optional<session::Session> selected;
  int closes = 0;
  std::unique_ptr<ui::popover::NewSessionCreator> creator;
  std::unique_ptr<ui::popover::NewSessionSheetModel> sheet;
};

}  // namespace mirel::test
