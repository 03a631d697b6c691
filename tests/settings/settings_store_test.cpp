/*
 * Tests the settings store from its typed readers down to the bytes of its file. A write goes into
 * memory, then to the file as compact JSON, then to the observers, and the tests check each of
 * these separately, often by opening a second store over the same path. Many of them cover what
 * must not be lost: unparsable files are kept aside, unreadable ones left alone, unknown keys
 * preserved, and hand edits merged into the next write. The rest cover refused numbers, failed
 * writes, and observers and threads that use the store at the same time.
 */
#include "base/settings_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "support/temp_env.h"

namespace mirel::base {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Value = SettingsStore::Value;
using mirel::test::readFile;
using mirel::test::TempDir;
using mirel::test::writeFile;

// A store file in a folder that does not exist yet, as on a fresh account.
class settingsStore : public testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "config" / "Mirel" / "settings.json"; }
  // The += operator adds to the file name without a separator, which gives settings.json.bad next
  // to the original. The / operator would make it a child of the file.
  fs::path badFile() const { return fs::path(file()) += ".bad"; }
  json fileJson() const { return json::parse(readFile(file())); }

  // Counts error lines from the store's own category, so that messages from other parts do not
  // change the totals the tests expect.
  static std::size_t errorLines(const LogCapture& cap) {
    std::size_t n = 0;
    for (const auto& r : cap.records())
      if (r.level == LogLevel::error && r.category == "SettingsStore") ++n;
    return n;
  }

  TempDir dir_;
};

TEST_F(settingsStore, WrittenValuesPersistWithTheirKinds) {
  {
    SettingsStore store(file());
    // Opening a store creates no file; the first write does.
    EXPECT_FALSE(fs::exists(file()));
    store.setString("s", "text \u2325");
    store.setBool("b", true);
    store.setInteger("i", -42);
    store.setDouble("d", 0.25);
    store.setDouble("whole", 3.0);
    store.setFloat("f", 0.008f);
  }
  // Looks at the raw JSON before a store reads it again, so a kind lost in writing can't be hidden
  // by conversions in reading.
  const json onDisk = fileJson();
  EXPECT_TRUE(onDisk.at("s").is_string());
  EXPECT_TRUE(onDisk.at("b").is_boolean());
  EXPECT_TRUE(onDisk.at("i").is_number_integer());
  EXPECT_TRUE(onDisk.at("d").is_number_float());
  // A whole double must stay a double, not come back as an integer.
  EXPECT_TRUE(onDisk.at("whole").is_number_float());

  SettingsStore reopened(file());
  EXPECT_EQ(reopened.string("s"), "text \u2325");
  EXPECT_TRUE(reopened.boolean("b"));
  EXPECT_EQ(reopened.integer("i"), -42);
  EXPECT_EQ(reopened.object("whole"), Value(3.0));
  EXPECT_EQ(reopened.doubleValue("d"), 0.25);
  // The float's exact value, not the decimal it was written from.
  EXPECT_EQ(reopened.doubleValue("f"), static_cast<double>(0.008f));
  // 0.008f widened to double is slightly more than 0.008. Both readings are right for their type:
  // the double reader shows the difference, and the float reader gets back exactly what was
  // written.
  EXPECT_NE(reopened.doubleValue("f"), 0.008);
  EXPECT_NEAR(reopened.doubleValue("f"), 0.00800000038, 1e-11);
  EXPECT_EQ(reopened.floatValue("f"), 0.008f);
}

TEST_F(settingsStore, RegisteredDefaultsStayInMemoryAndYieldToStoredValues) {
  SettingsStore store(file());
  store.registerDefaults({{"mode", Value(std::string("waveform"))}, {"on", Value(true)}});
  EXPECT_EQ(store.string("mode"), "waveform");
  EXPECT_TRUE(store.hasValue("mode"));
  EXPECT_FALSE(store.hasStoredValue("mode"));
  // Registering touches neither file nor folder, so a default can change in a later version
  // without an old copy on disk standing in its way.
  EXPECT_FALSE(fs::exists(file()));

  store.setBool("on", false);
  EXPECT_FALSE(store.boolean("on"));
  // Holds "on" alone: a write saves stored values and leaves out the default registered for
  // "mode".
  EXPECT_EQ(fileJson(), json({{"on", false}}));

  // Registering again (the next launch) neither hides nor rewrites the stored value.
  store.registerDefaults({{"on", Value(true)}, {"mode", Value(std::string("transcription"))}});
  EXPECT_FALSE(store.boolean("on"));
  EXPECT_EQ(store.string("mode"), "transcription");

  // Removing the stored false uncovers the registered true again. The file stays, as an empty
  // object.
  store.remove("on");
  EXPECT_TRUE(store.boolean("on"));
  EXPECT_FALSE(store.hasStoredValue("on"));
  EXPECT_EQ(fileJson(), json::object());
}

// Each row stores one value and gives what every typed reader makes of it. Numbers and booleans
// convert into each other: 2.9 reads as the integer 2, -2.9 as -2, and 1e300 as the largest 64-bit
// integer. Text never turns into a number or a boolean, so "12" reads 0 and "true" reads false; in
// the other direction a number does not read as text.
TEST_F(settingsStore, TypedReadersConvertNumbersOnly) {
  struct Case {
    const char* what;
    std::optional<Value> stored;
    std::optional<std::string> asString;
    // A number is true when it is not zero, before any truncation: 0.4 reads true although its
    // integer reading is 0.
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, false, 0, 0.0},
      {"true", Value(true), std::nullopt, true, 1, 1.0},
      {"false", Value(false), std::nullopt, false, 0, 0.0},
      {"integer", Value(std::int64_t{7}), std::nullopt, true, 7, 7.0},
      {"zero", Value(std::int64_t{0}), std::nullopt, false, 0, 0.0},
      {"negative integer", Value(std::int64_t{-3}), std::nullopt, true, -3, -3.0},
      {"double", Value(2.9), std::nullopt, true, 2, 2.9},
      {"negative double truncates toward zero", Value(-2.9), std::nullopt, true, -2, -2.9},
      {"small double", Value(0.4), std::nullopt, true, 0, 0.4},
      {"huge double saturates", Value(1e300), std::nullopt, true, kMax, 1e300},
      {"huge negative double saturates", Value(-1e300), std::nullopt, true, kMin, -1e300},
      {"numeric text", Value(std::string("12")), "12", false, 0, 0.0},
      {"true text", Value(std::string("true")), "true", false, 0, 0.0},
      {"empty text", Value(std::string()), "", false, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsStore store(std::nullopt);
    if (c.stored) store.set("k", *c.stored);
    EXPECT_EQ(store.string("k"), c.asString);
    EXPECT_EQ(store.boolean("k"), c.asBool);
    EXPECT_EQ(store.integer("k"), c.asInteger);
    EXPECT_EQ(store.doubleValue("k"), c.asDouble);
    EXPECT_EQ(store.floatValue("k"), static_cast<float>(c.asDouble));
    EXPECT_EQ(store.object("k"), c.stored);
    EXPECT_EQ(store.hasStoredValue("k"), c.stored.has_value());
  }
}

TEST_F(settingsStore, NumbersFromTheFileKeepTheirKind) {
  writeFile(file(), R"({"big": 18446744073709551615, "neg": -5, "one": 1, "oneDotZero": 1.0,
                        "nothing": null, "list": [1, 2]})");
  // The file was written by hand, so these kinds come from the JSON alone: 1 is an integer and 1.0
  // a double, even though they are equal as numbers.
  SettingsStore store(file());
  EXPECT_EQ(store.object("neg"), Value(std::int64_t{-5}));
  EXPECT_EQ(store.object("one"), Value(std::int64_t{1}));
  EXPECT_EQ(store.object("oneDotZero"), Value(1.0));
  // Beyond the signed range: still a number, read as a double.
  EXPECT_EQ(store.object("big"), Value(18446744073709551615.0));
  // 18446744073709551615 is twice the signed range, so the double it was read as saturates when
  // asked for an integer.
  EXPECT_EQ(store.integer("big"), std::numeric_limits<std::int64_t>::max());
  // Kinds the store does not model are stored values that read empty.
  store.registerDefaults({{"nothing", Value(true)}});
  // A stored null still counts as stored. It therefore hides the registered true, and the boolean
  // reader gives false.
  EXPECT_TRUE(store.hasStoredValue("nothing"));
  EXPECT_EQ(store.object("nothing"), std::nullopt);
  EXPECT_FALSE(store.boolean("nothing"));
  EXPECT_EQ(store.object("list"), std::nullopt);
}

// JSON has no notation for NaN or infinity, so such a value could not be read back as written. The
// store refuses it before anything changes: memory, file and observers all stay as they were.
TEST_F(settingsStore, NonFiniteNumbersAreRefused) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    SCOPED_TRACE(v);
    // A folder for each value, so the file compared below holds the one good write of this round
    // and nothing else.
    TempDir dir;
    const fs::path path = dir.path() / "settings.json";
    SettingsStore store(path);
    store.setDouble("level", 0.5);
    // Taken after the good write. Equal bytes at the end show that none of the refused writes
    // reached the file.
    const std::string before = readFile(path);
    int calls = 0;
    store.addObserver([&](const std::string&) { ++calls; });

    LogCapture cap;
    store.setDouble("level", v);
    store.setFloat("level", static_cast<float>(v));
    store.set("fresh", Value(v));
    // One line for each of the three calls, as setDouble(), setFloat() and set() all have to
    // refuse the value.
    EXPECT_EQ(errorLines(cap), 3u);
    EXPECT_EQ(cap.countContaining("non-finite"), 3u);
    EXPECT_EQ(store.doubleValue("level"), 0.5);
    EXPECT_FALSE(store.hasStoredValue("fresh"));
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(settingsStore, UnparsableFileIsKeptAsideAndDefaultsRun) {
  // Not all of these are broken JSON. [1, 2] and "text" parse but are not objects, and 1e999 is
  // too large for a double. Each of them is handled like garbage.
  const std::string contents[] = {"{\"selectedModel\": \"base\",", "", "not json", "[1, 2]", "\"text\"",
                                  "{\"a\": 1e999}"};
  for (const auto& bytes : contents) {
    SCOPED_TRACE(bytes);
    // Clears the copy from the round before, so the one found below was made in this round.
    fs::remove(badFile());
    writeFile(file(), bytes);

    LogCapture cap;
    SettingsStore store(file());
    EXPECT_EQ(errorLines(cap), 1u);
    EXPECT_EQ(cap.countContaining(badFile().string()), 1u);
    // The file was moved, not copied. Its old path is free, so the next write starts a new file
    // without touching the kept bytes.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(readFile(badFile()), bytes);

    store.registerDefaults({{"selectedModel", Value(std::string("voxtral"))}});
    EXPECT_EQ(store.string("selectedModel"), "voxtral");
    EXPECT_FALSE(store.hasStoredValue("a"));

    store.setString("llmModel", "qwen3");
    EXPECT_EQ(fileJson(), json({{"llmModel", "qwen3"}}));
    EXPECT_EQ(readFile(badFile()), bytes);
    // Still the one line from opening: the later write succeeded and had nothing to report.
    EXPECT_EQ(errorLines(cap), 1u);
  }
}

TEST_F(settingsStore, UnreadableFileIsNeverOverwritten) {
  // What stands where the file should be cannot be read, and is not known to
  // hold garbage, so the store neither moves it nor writes over it. A FIFO or
  // a link to a device must not hang the start or fill memory.
  struct Case {
    const char* what;
    // Puts the obstacle at the path given. The matching stillThere then checks, after a write,
    // that the same obstacle is in place and has not been replaced by a regular file.
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> stillThere;
  } cases[] = {
      {"a folder", [](const fs::path& f) { fs::create_directories(f); },
       [](const fs::path& f) { return fs::is_directory(f); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       [](const fs::path& f) { return fs::is_fifo(f); }},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       [](const fs::path& f) { return fs::is_symlink(f) && fs::read_symlink(f) == "/dev/zero"; }},
      {"a file past the size cap",
       [](const fs::path& f) { writeFile(f, "{\"a\": \"" + std::string(17u << 20, 'x') + "\"}"); },
       [](const fs::path& f) { return fs::file_size(f) > (17u << 20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the last case left, whatever its type, along with any .bad file. The folder is
    // then made again because the obstacles are created directly in it.
    fs::remove_all(dir_.path() / "config");
    fs::create_directories(file().parent_path());
    c.make(file());
    const auto started = std::chrono::steady_clock::now();
    LogCapture cap;
    SettingsStore store(file());
    // An ordinary read of a FIFO without a writer would wait forever, and one of /dev/zero would
    // never reach an end. The bound turns a very slow start into a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(errorLines(cap), 1u);
    // The store keeps working from memory. The value can be read back in this run, but it is not
    // saved.
    store.setString("k", "v");
    EXPECT_EQ(store.string("k"), "v");
    EXPECT_TRUE(c.stillThere(file()));
    EXPECT_FALSE(fs::exists(badFile()));
  }
}

TEST_F(settingsStore, NestingPastTheLimitIsKeptAsideLikeAnUnparsableFile) {
  // Returns an object whose "deep" member is an array nested to the given depth. For depth 2 that
  // is {"selectedModel": "base", "deep": [[]]}.
  auto nested = [](std::size_t depth) {
    std::string text = "{\"selectedModel\": \"base\", \"deep\": ";
    text += std::string(depth, '[') + std::string(depth, ']') + "}";
    return text;
  };
  struct Case {
    std::size_t depth;  // of the array; the object around it adds one
    bool keptAside;
  } cases[] = {{255, false}, {256, true}, {20'000, true}, {300'000, true}};
  // The limit lies at 256 levels in total. An array of depth 255 plus the object around it makes
  // 256 and loads; 256 plus one makes 257 and is kept aside. The far deeper rows check that such
  // input neither exhausts the stack nor takes long.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    fs::remove_all(dir_.path() / "config");
    fs::create_directories(file().parent_path());
    const std::string bytes = nested(c.depth);
    writeFile(file(), bytes);
    const auto started = std::chrono::steady_clock::now();
    LogCapture cap;
    SettingsStore store(file());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    store.setBool("llmEnabled", false);
    if (c.keptAside) {
      EXPECT_EQ(errorLines(cap), 1u);
      EXPECT_EQ(readFile(badFile()), bytes);
      // "selectedModel" is gone from the new file: nothing is taken from a file that was kept
      // aside, not even its readable part.
      EXPECT_EQ(fileJson(), json({{"llmEnabled", false}}));
    } else {
      EXPECT_EQ(errorLines(cap), 0u);
      EXPECT_FALSE(fs::exists(badFile()));
      EXPECT_EQ(store.string("selectedModel"), "base");
      // Kept as read, and written back no larger than it came.
      EXPECT_LE(fs::file_size(file()), bytes.size() + 32);
    }
  }
}

TEST_F(settingsStore, WrittenCompactly) {
  writeFile(file(), "{\n  \"futureKey\": {\n    \"nested\": [1, 2]\n  }\n}\n");
  SettingsStore store(file());
  store.setString("selectedModel", "base");
  // Pins the exact bytes: no spaces or line breaks inside, keys in sorted order, and one newline
  // at the end.
  EXPECT_EQ(readFile(file()), "{\"futureKey\":{\"nested\":[1,2]},\"selectedModel\":\"base\"}\n");
}

// The store rewrites the whole file on every write, so it has to carry along keys and kinds it
// does not model, here a nested object and a null. Dropping them would lose settings that belong
// to another version.
TEST_F(settingsStore, UnknownKeysSurviveEveryRewrite) {
  const json original = {{"futureKey", {{"nested", {1, 2, 3}}}},
                         {"nothing", nullptr},
                         {"selectedModel", "base"},
                         {"legacyCount", 12}};
  writeFile(file(), original.dump());
  SettingsStore store(file());
  store.setString("selectedModel", "voxtral");
  store.setBool("llmEnabled", false);
  store.remove("legacyCount");

  json expected = original;
  expected["selectedModel"] = "voxtral";
  expected["llmEnabled"] = false;
  expected.erase("legacyCount");
  EXPECT_EQ(fileJson(), expected);
}

TEST_F(settingsStore, FailedWriteKeepsTheValueAndTheOldFile) {
  SettingsStore store(file());
  store.setString("a", "1");
  const std::string before = readFile(file());

  LogCapture cap;
  // Makes the write fail at the rename, the step that would put the new content in place of the
  // old file.
  setAtomicWriteFaultForTesting(AtomicWriteStage::rename);
  store.setString("b", "2");
  // Taken back before the checks, because later writes would otherwise fail as well.
  setAtomicWriteFaultForTesting(std::nullopt);
  EXPECT_EQ(errorLines(cap), 1u);
  // A failed save does not undo the change. The running application keeps the new value while the
  // file still holds the old state.
  EXPECT_EQ(store.string("b"), "2");
  EXPECT_EQ(readFile(file()), before);

  // The next write carries every value, including the one that failed.
  store.setString("c", "3");
  EXPECT_EQ(fileJson(), json({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(settingsStore, InMemoryStoreWritesNothing) {
  SettingsStore store(std::nullopt);
  store.setInteger("n", 3);
  EXPECT_EQ(store.integer("n"), 3);
  EXPECT_EQ(store.file(), std::nullopt);
  // The fixture's folder stays empty, so the store did not fall back to a file there.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// An observer is called once for each write or removal that takes effect, in order. Removing a key
// that was never stored and registering defaults call nobody, which leaves four calls out of the
// six operations.
TEST_F(settingsStore, ObserversHearEachWrittenKeyWithoutTheLock) {
  SettingsStore store(file());
  std::vector<std::pair<std::string, std::optional<std::string>>> heard;
  // Reading inside the handler would deadlock if the store still held its lock.
  auto id = store.addObserver([&](const std::string& key) { heard.emplace_back(key, store.string(key)); });
  int second = 0;
  auto otherId = store.addObserver([&](const std::string&) { ++second; });

  store.setString("overlayMode", "transcription");
  store.setString("overlayMode", "waveform");
  store.setBool("llmEnabled", false);
  store.remove("overlayMode");
  store.remove("neverStored");
  store.registerDefaults({{"quiet", Value(true)}});

  using Heard = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // The handler reads each key as text. "llmEnabled" holds a boolean and the second "overlayMode"
  // entry without a value comes after its removal, so both read empty.
  EXPECT_EQ(heard, (Heard{{"overlayMode", "transcription"},
                          {"overlayMode", "waveform"},
                          {"llmEnabled", std::nullopt},
                          {"overlayMode", std::nullopt}}));
  EXPECT_EQ(second, 4);

  store.removeObserver(id);
  store.setString("x", "y");
  EXPECT_EQ(heard.size(), 4u);
  // Removing one observer leaves the other in place: it hears this fifth write, while the first
  // list stays at four.
  EXPECT_EQ(second, 5);
  store.removeObserver(otherId);
}

TEST_F(settingsStore, ObserverMayWriteAndUnsubscribeFromItsHandler) {
  SettingsStore store(file());
  // Captured by reference, because the number is known only once addObserver() has returned. The
  // handler runs later, at the first write, and then finds the real value.
  std::uint64_t id = 0;
  int calls = 0;
  id = store.addObserver([&](const std::string& key) {
    ++calls;
    // Unsubscribes in the middle of a notification, so the store must cope with its observer list
    // changing while it calls out. Doing this before the nested write is what keeps the handler
    // from being called for "second", and the count at 1.
    store.removeObserver(id);
    if (key == "first") store.setString("second", "from handler");
  });
  store.setString("first", "v");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fileJson(), json({{"first", "v"}, {"second", "from handler"}}));
}

// Every value a thread writes is self-describing, so a reader can tell a
// whole value from a torn or mixed one.
std::string pattern(int thread, int round) {
  // Thread 3 in round 7 gives the unit "t3r7;", which repeated 40 times makes 200 characters.
  std::string unit = "t" + std::to_string(thread) + "r" + std::to_string(round) + ";";
  std::string s;
  for (int i = 0; i < 40; ++i) s += unit;
  return s;
}

// Finds the unit from the length, as 200 characters over 40 repeats make 5, and then compares each
// piece with the first. A mix of two writes fails on the length or on a piece. Empty text is
// refused first, since 0 also divides by 40 and there would be no first character to look at.
bool wellFormed(const std::string& s) {
  if (s.empty() || s.size() % 40 != 0) return false;
  const std::string unit = s.substr(0, s.size() / 40);
  for (std::size_t i = 0; i < s.size(); i += unit.size())
    if (s.compare(i, unit.size(), unit) != 0) return false;
  return unit.front() == 't' && unit.back() == ';';
}

TEST_F(settingsStore, ConcurrentReadersAndWritersSeeWholeValues) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  SettingsStore store(file());
  // Atomic, as the eight writer threads cause these counts to change at the same time.
  std::atomic<int> torn{0};
  std::atomic<int> heard{0};
  store.addObserver([&](const std::string&) { ++heard; });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Written by this thread alone, so reading it back must give the round just stored, whatever
      // the others do. "shared" and "mirror" are written by all threads, so for them only the form
      // of the value can be checked.
      const std::string own = "thread" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r) {
        store.setString("shared", pattern(t, r));
        store.setInteger(own, r);
        store.setDouble("mirror", r * 2.0 + 0.5);
        if (auto v = store.string("shared"); !v || !wellFormed(*v)) ++torn;
        if (store.integer(own) != r) ++torn;
        double m = store.doubleValue("mirror");
        // Each value written is a whole number and a half, such as 6.5 in round 3. Another
        // thread's value passes too, but a mixture of two or a missing value, read as 0.0, does
        // not.
        if (m != std::floor(m) + 0.5) ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(torn.load(), 0);
  // 8 threads, 60 rounds and 3 writes a round make 1440 calls: none is lost or merged when writes
  // meet.
  EXPECT_EQ(heard.load(), kThreads * kRounds * 3);
  // The file holds the last state, not an older snapshot written late.
  SettingsStore reopened(file());
  ASSERT_TRUE(reopened.string("shared"));
  // Which thread wrote last is not fixed, so the file is compared with memory and not with a set
  // value.
  EXPECT_EQ(reopened.string("shared"), store.string("shared"));
  EXPECT_TRUE(wellFormed(*reopened.string("shared")));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(reopened.integer("thread" + std::to_string(t)), kRounds - 1) << t;
}

// A hand edit made while the application runs survives its next write: the
// keys changed, added or removed in the file are kept, the key being written
// is ours, and the store reads the edited values from then on. Without an
// edit the file is not re-read.
TEST_F(settingsStore, AWriteKeepsTheKeysChangedInTheFileSinceItWasRead) {
  fs::create_directories(file().parent_path());
  writeFile(file(), R"({"a": 1, "b": "old", "gone": true, "mine": 1})");
  SettingsStore store(file());
  // The steps share one store and one file, so each expected object builds on the step before it,
  // and their order can't be changed.
  struct Step {
    std::string edit;  // the whole file written by hand before the write; empty: no edit
    std::string key;
    Value value;
    json expected;
  };
  // In the first step the edit changes "b" and adds "added", and the write of "mine" keeps both.
  // In the third, "gone" is missing from the edited file and so disappears, while "mine" becomes
  // the 3 being written and not the 7 from the edit. In the last, the text does not parse, so the
  // store writes what it has in memory.
  const Step steps[] = {
      {R"({"a": 1, "b": "edited", "gone": true, "mine": 1, "added": [1, 2]})", "mine", Value(std::int64_t{2}),
       json{{"a", 1}, {"b", "edited"}, {"gone", true}, {"mine", 2}, {"added", {1, 2}}}},
      {"", "a", Value(std::int64_t{5}), json{{"a", 5}, {"b", "edited"}, {"gone", true}, {"mine", 2}, {"added", {1, 2}}}},
      // Removed by hand; and the key written now was also edited: ours wins.
      {R"({"a": 5, "b": "edited", "mine": 7, "added": [1, 2]})", "mine", Value(std::int64_t{3}),
       json{{"a", 5}, {"b", "edited"}, {"mine", 3}, {"added", {1, 2}}}},
      // Not JSON any more (an editor's half-written file): the write replaces it.
      {R"({"a": 5, "b)", "a", Value(std::int64_t{6}), json{{"a", 6}, {"b", "edited"}, {"mine", 3}, {"added", {1, 2}}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.key);
    if (!step.edit.empty()) {
      // A later modification time than the store's own write, as a real edit has.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      writeFile(file(), step.edit);
    }
    store.set(step.key, step.value);
    EXPECT_EQ(fileJson(), step.expected);
  }
  // Edited and removed keys reach the readers too, so memory and file agree after a merge.
  EXPECT_EQ(store.string("b"), "edited");
  EXPECT_FALSE(store.hasStoredValue("gone"));
  EXPECT_EQ(store.integer("mine"), 3);

  // A removal merges the same way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeFile(file(), R"({"a": 6, "b": "again", "mine": 3, "added": [1, 2]})");
  // "a" is still in the edited file, but removing it is the change being made and wins. The new
  // value of "b" is taken in by the same write.
  store.remove("a");
  EXPECT_EQ(fileJson(), (json{{"b", "again"}, {"mine", 3}, {"added", {1, 2}}}));
}

// A settings file made by hand after the start (there was none) is merged too.
TEST_F(settingsStore, AFileCreatedByHandAfterTheStartIsMergedIntoTheFirstWrite) {
  // Opened while there is no file, so the store starts out empty and has no earlier content to
  // compare with.
  SettingsStore store(file());
  fs::create_directories(file().parent_path());
  writeFile(file(), R"({"handMade": "yes"})");
  std::vector<std::string> heard;
  store.addObserver([&](const std::string& key) { heard.push_back(key); });
  // The merge happens as part of this write. It is what brings "handMade" into memory and causes
  // both notifications, the merged key first and the written key after it.
  store.setBool("x", true);
  EXPECT_EQ(fileJson(), (json{{"handMade", "yes"}, {"x", true}}));
  EXPECT_EQ(store.string("handMade"), "yes");
  EXPECT_EQ(heard, (std::vector<std::string>{"handMade", "x"})) << "observers hear the keys taken in";
}

}  // namespace
}  // namespace mirel::base
