// What the new-session sheet costs the main thread and memory:
//  - a one-hour 16 kHz mono WAV chosen, measured and imported through the
//    sheet (duration read, decode and M4A write on the pool): the longest
//    single piece of main-queue work, target under 20 ms;
//  - a dropped 1 GB file copied into the drop folder: the growth of the
//    peak resident size, target constant (under 16 MB, whatever the size).
// Prints one line per figure; exits 1 when a target is missed.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/event_bus.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "session/session_store.h"
#include "support/temp_env.h"
#include "ui/popover/new_session/new_session_creator.h"
#include "ui/popover/new_session/new_session_sheet_model.h"

namespace {

using namespace mirel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A main queue that times every closure it runs.
class TimingQueue final : public base::MainQueue {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    cv_.notify_all();
  }
  TimerId scheduleTimer(std::chrono::milliseconds, bool, std::function<void()>) override { return 1; }
  void cancelTimer(TimerId) override {}
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override { return std::this_thread::get_id() == main_; }

  // Runs closures until `done` holds; the longest one in milliseconds.
  double runUntil(const std::function<bool()>& done) {
    double longest = 0;
    while (!done()) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !work_.empty(); });
        if (work_.empty()) continue;
        next = std::move(work_.front());
        work_.pop_front();
      }
      const auto start = Clock::now();
      next();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (took > 20 && std::getenv("MIREL_BENCH_VERBOSE")) {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        std::fprintf(stderr, "slow main-queue step: %.1f ms, ending at %lld ms into the minute\n", took,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() % 60000));
      }
      longest = std::max(longest, took);
    }
    return longest;
  }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
};

void writeHourWav(const fs::path& path) {
  constexpr std::uint32_t rate = 16000, seconds = 3600, samples = rate * seconds;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  std::vector<std::int16_t> block(rate);
  for (std::uint32_t s = 0; s < seconds; ++s) {
    for (std::uint32_t i = 0; i < rate; ++i) block[i] = static_cast<std::int16_t>(8000 * ((i / 40) % 2 ? 1 : -1));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  test::IsolatedHome home;
  auto queue = std::make_shared<TimingQueue>();
  base::MainQueue::setShared(queue);
  bool ok = true;

  // ---- copy of a dropped 1 GB file: memory stays flat
  {
    const fs::path big = home.root() / "big.wav";
    { std::ofstream(big, std::ios::binary).put('\0'); }
    fs::resize_file(big, 1'000'000'000);
    ui::popover::AudioDropFolder folder;
    const long before = peakKilobytes();
    const auto start = Clock::now();
    const auto copy = folder.copyIn(big, "wav");
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const long growth = peakKilobytes() - before;
    std::printf("drop copy of 1 GB: peak resident growth %ld KB (target < 16384 KB), %.2f s\n", growth, secs);
    ok &= growth < 16384;
    fs::remove(copy);
    fs::remove(big);
  }

  // ---- one-hour WAV through the sheet: the main queue stays free
  {
    const fs::path wav = home.root() / "hour.wav";
    writeHourWav(wav);
    base::EventBus bus;
    base::SettingsStore settings(home.configHome() / "settings.json");
    session::SessionStore::Dependencies storeDeps;
    storeDeps.sessionsDirectory = [&] { return std::optional(home.dataHome() / "sessions"); };
    storeDeps.bus = &bus;
    session::SessionStore store(storeDeps);
    std::optional<session::Session> selected;
    ui::popover::NewSessionCreator::Dependencies d;
    d.store = &store;
    d.settings = &settings;
    d.mainQueue = queue.get();
    d.select = [&](const session::Session& s) { selected = s; };
    d.printLine = [](const std::string&) {};
    ui::popover::NewSessionCreator creator(std::move(d));
    auto sheet = std::make_unique<ui::popover::NewSessionSheetModel>();
    sheet->setCreator(&creator);
    const auto start = Clock::now();
    sheet->audioFileSelected(wav);
    const double info = queue->runUntil([&] { return !sheet->isLoadingAudioInfo(); });
    sheet->createAction();
    const double import = queue->runUntil([&] { return selected.has_value(); });
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double longest = std::max(info, import);
    std::printf("one-hour WAV through the sheet: longest main-queue step %.2f ms (target < 20 ms), %.1f s in all\n",
                longest, secs);
    ok &= longest < 20.0;
    sheet.reset();
  }
  base::MainQueue::setShared(nullptr);
  return ok ? 0 : 1;
}
