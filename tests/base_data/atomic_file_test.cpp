/*
 * Tests writes that put a file's new contents in place in one step, and reads that refuse whatever
 * is not a regular file of bounded size. A write goes to a hidden temporary in the target's
 * folder, which is then renamed over the target, so many cases list the folder afterwards to see
 * that nothing is left. A global hook makes a chosen stage fail, inotify catches names that exist
 * only briefly, and threads set writers against a reader. The end covers the removal of old
 * temporaries.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_env.h"

namespace mirel::base {
namespace {

namespace fs = std::filesystem;

// Hidden names are listed too, so a temporary left behind makes the comparison fail.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so the
// result compares with a plain octal mode.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The length test comes first because the subtraction is unsigned and would wrap for a tail
  // longer than the string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The umask belongs to the whole process and umask() returns the previous value, which is put back
// at the end of the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class AtomicFile : public ::testing::Test {
 protected:
  // The fault is global state. Clearing it here also covers a test that ended early, which would
  // otherwise make later writes fail.
  void TearDown() override { setAtomicWriteFaultForTesting(std::nullopt); }
  test::TempDir dir_;
};

TEST_F(AtomicFile, CreatesANewFileHonouringUmask) {
  // New files start from 0644, less the umask: 077 leaves 0600, and a umask of 0 still gives 0644,
  // not 0666.
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}};
  for (const auto& c : cases) {
    ScopedUmask mask(c.umask);
    // The mask is printed in decimal, giving new-18, new-63 and new-0, so each round creates a
    // file that did not exist.
    const auto target = dir_.path() / ("new-" + std::to_string(c.umask) + ".json");
    writeFileAtomically(target, "{\"a\":1}");
    EXPECT_EQ(test::readFile(target), "{\"a\":1}");
    EXPECT_EQ(modeOf(target), c.mode) << std::oct << c.umask;
  }
  EXPECT_EQ(namesIn(dir_.path()).size(), 3u);
}

TEST_F(AtomicFile, ReplacesKeepingPermissions) {
  // A new file would never get 0664, as the test above shows, so that mode can only come from the
  // file being replaced.
  for (const mode_t mode : {0600, 0640, 0664}) {
    const auto target = dir_.path() / "settings.json";
    test::writeFile(target, "old contents that are longer than the new ones");
    fs::permissions(target, static_cast<fs::perms>(mode));
    writeFileAtomically(target, "new");
    EXPECT_EQ(test::readFile(target), "new");
    EXPECT_EQ(modeOf(target), mode) << std::oct << mode;
    EXPECT_EQ(namesIn(dir_.path()), std::set<std::string>{"settings.json"});
  }
}

TEST_F(AtomicFile, WritesEmptyBinaryAndLargeContents) {
  std::string large(8 << 20, '\0');
  // The pattern repeats every 251 bytes, which is no power of two, so a lost or doubled block
  // would shift it and be noticed.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  // The explicit length of 6 is needed because the string contains a zero byte, where the plain
  // constructor would stop.
  const std::string cases[] = {std::string(), std::string("a\0b\r\n\xff", 6), large};
  const auto target = dir_.path() / "data.bin";
  for (const auto& bytes : cases) {
    writeFileAtomically(target, bytes);
    EXPECT_EQ(fs::file_size(target), bytes.size());
    // Compared as a bool so that a failure prints the size and not 8 MiB of data.
    EXPECT_TRUE(test::readFile(target) == bytes) << bytes.size();
  }
}

TEST_F(AtomicFile, LongNamesStillGetATemporary) {
  // The name has 250 + 5 = 255 bytes, the usual Linux limit for one name, so the temporary cannot
  // be this name with something added.
  const auto target = dir_.path() / (std::string(250, 'n') + ".json");
  writeFileAtomically(target, "x");
  EXPECT_EQ(test::readFile(target), "x");
  EXPECT_EQ(namesIn(dir_.path()).size(), 1u);
}

TEST_F(AtomicFile, InjectedFailureKeepsOldBytesAndLeavesNoTemporary) {
  const AtomicWriteStage stages[] = {AtomicWriteStage::open, AtomicWriteStage::write, AtomicWriteStage::sync,
                                     AtomicWriteStage::rename};
  for (const auto stage : stages) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(stage) << (existing ? " replacing" : " new"));
      const auto target = dir_.path() / "session.json";
      // The round before ended with a successful write, so its file has to go before this one
      // starts.
      fs::remove(target);
      if (existing) test::writeFile(target, "old");

      setAtomicWriteFaultForTesting(stage);
      try {
        writeFileAtomically(target, "new bytes");
        ADD_FAILURE() << "write succeeded despite the fault";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO);
        // The message must name the file the caller asked for, whichever stage failed.
        EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
      }
      setAtomicWriteFaultForTesting(std::nullopt);

      // After a failure the folder looks as it did before: the old file alone, or nothing.
      if (existing) {
        EXPECT_EQ(test::readFile(target), "old");
        EXPECT_EQ(namesIn(dir_.path()), std::set<std::string>{"session.json"});
      } else {
        EXPECT_TRUE(namesIn(dir_.path()).empty());
      }
      // The hook is off again: the same write now goes through.
      writeFileAtomically(target, "new bytes");
      EXPECT_EQ(test::readFile(target), "new bytes");
    }
  }
}

TEST_F(AtomicFile, FailuresNameTheTargetAndLeaveNothingBehind) {
  const auto missing = dir_.path() / "no-such-folder" / "file.json";
  try {
    writeFileAtomically(missing, "x");
    ADD_FAILURE() << "write into a missing folder succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }

  // A folder in the target's place cannot be replaced by a file.
  const auto folder = dir_.path() / "taken";
  fs::create_directory(folder);
  EXPECT_THROW(writeFileAtomically(folder, "x"), std::system_error);
  // A rename cannot put a file over a folder, so the write can fail as late as its last step; the
  // temporary must be gone even then.
  EXPECT_EQ(namesIn(dir_.path()), std::set<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(AtomicFile, TemporaryNamesNeverLookLikeDataFiles) {
  // Watch the folder so every name the writer creates is seen, even briefly.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Only creations are watched. A rename is reported as a move, so the targets themselves do not
  // turn up in the list.
  ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE), 0);

  const std::string targets[] = {"session.json", "audio.m4a", "segments.json.gz", ".json", "plain"};
  // The first write creates the target and the second replaces it, so both paths are seen for each
  // name.
  for (const auto& name : targets) {
    writeFileAtomically(dir_.path() / name, "one");
    writeFileAtomically(dir_.path() / name, "two");
  }

  std::vector<std::string> created;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    // The descriptor does not block, so once the events are used up read() returns -1 and the loop
    // ends.
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_CREATE) && event->len > 0) created.emplace_back(event->name);
      // Records vary in size: a fixed header is followed by len bytes of name, padding included.
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);

  ASSERT_EQ(created.size(), 10u);  // one temporary per write; the targets arrive by rename
  for (const auto& name : created) {
    EXPECT_EQ(name.front(), '.') << name;
    EXPECT_NE(name.find(".tmp-"), std::string::npos) << name;
    for (const char* ext : {".json", ".json.gz", ".gz", ".m4a"}) EXPECT_FALSE(endsWith(name, ext)) << name;
  }
  std::set<std::string> expected(std::begin(targets), std::end(targets));
  EXPECT_EQ(namesIn(dir_.path()), expected);
}

TEST_F(AtomicFile, ConcurrentWritersAndReaderSeeOnlyWholeContents) {
  const auto target = dir_.path() / "shared.json";
  // Length and letter both depend on the writer: writer 2 gives 202000 times 'c'. The first byte
  // thus tells which payload to expect, and a cut or mixed file matches none.
  auto payload = [](int writer) { return std::string(200'000 + writer * 1000, static_cast<char>('a' + writer)); };
  // The file exists before the reader starts, so a missing or empty read can only come from a gap
  // during replacement.
  writeFileAtomically(target, payload(0));

  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto bytes = readFileBytes(target);
      if (!bytes || bytes->empty()) {
        ++badReads;
        continue;
      }
      const int writer = (*bytes)[0] - 'a';
      if (*bytes != payload(writer)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) writeFileAtomically(target, payload(w));
    });
  for (auto& t : writers) t.join();
  // Set after all 100 writes are over, so the reader runs alongside every one of them.
  done = true;
  reader.join();

  EXPECT_EQ(badReads.load(), 0);
  const auto final = readFileBytes(target);
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(*final, payload((*final)[0] - 'a'));
  EXPECT_EQ(namesIn(dir_.path()), std::set<std::string>{"shared.json"});
}

TEST(ReadFileBytes, ReadsWholeFilesOrNothing) {
  test::TempDir dir;
  // Four raw bytes and five of text make 9; the length is given because the first byte is zero.
  const std::string binary("\0\x01\xfe\xff text", 9);
  test::writeFile(dir.path() / "binary", binary);
  test::writeFile(dir.path() / "empty", "");

  EXPECT_EQ(readFileBytes(dir.path() / "binary"), binary);
  EXPECT_EQ(readFileBytes(dir.path() / "empty"), std::string());  // empty, not missing
  EXPECT_EQ(readFileBytes(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(readFileBytes(dir.path()), std::nullopt);  // a folder
}

// What the user's folders may hold in place of a file: nothing hangs and
// nothing is read past the cap.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFileOfBoundedSize) {
  test::TempDir dir;
  test::writeFile(dir.path() / "small", "12345");
  // Opening a fifo for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Reading this device never reaches an end. The link is followed, so the type that counts is
  // that of its target.
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink(dir.path() / "small", dir.path() / "link");
  using Status = FileRead::Status;
  struct Case {
    const char* name;
    // The cap is inclusive: five bytes pass with a cap of 5 and are too large with a cap of 4, in
    // which case no bytes are returned.
    std::size_t cap;
    Status status;
    std::string bytes;
  } cases[] = {
      {"small", 5, Status::ok, "12345"},
      {"link", 5, Status::ok, "12345"},  // a link to a regular file is read
      {"small", 4, Status::tooLarge, ""},
      {"fifo", 1 << 20, Status::notRegular, ""},
      {"zero", 1 << 20, Status::notRegular, ""},
      {"missing", 1 << 20, Status::missing, ""},
      {".", 1 << 20, Status::notRegular, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const FileRead read = readRegularFile(dir.path() / c.name, c.cap);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.bytes, c.bytes);
  }
  EXPECT_EQ(readRegularFile(dir.path() / "small", 4).describe(4), "larger than 4 bytes");
  EXPECT_EQ(readRegularFile(dir.path() / "fifo", 4).describe(4), "not a regular file");
  EXPECT_EQ(readFileBytes(dir.path() / "fifo"), std::nullopt);
  EXPECT_EQ(readFileBytes(dir.path() / "zero"), std::nullopt);
}

TEST(StaleTemporaries, OnlyOwnNamesFromBeforeTheCutAreRemoved) {
  test::TempDir dir;
  const auto& folder = dir.path();
  // Suffixes of 12 and of 16 hex digits are both recognised.
  const std::vector<std::string> old = {".settings.json.tmp-0123456789ab", ".settings.json.tmp-0123456789abcdef"};
  const std::vector<std::string> kept = {
      ".other.json.tmp-0123456789ab",   // a name we do not own
      ".settings.json.tmp-notHex12",    // not our suffix
      "settings.json.tmp-0123456789ab",  // not hidden
      ".settings.json",                  // no suffix
      "settings.json",
  };
  for (const auto& name : old) test::writeFile(folder / name, "x");
  for (const auto& name : kept) test::writeFile(folder / name, "x");
  fs::create_directory(folder / ".settings.json.tmp-aaaaaaaaaaaa");  // a folder is never ours
  // The name matches in full, but a link is left alone just like a folder.
  fs::create_symlink(folder / "settings.json", folder / ".settings.json.tmp-bbbbbbbbbbbb");
  // Receives the target's name as cut out of the temporary's, without the leading dot and the
  // suffix.
  const auto owns = [](std::string_view target) { return target == "settings.json"; };

  // Everything is newer than a cut in the past: a write of this run may be under way.
  EXPECT_TRUE(removeStaleTemporaries(folder, owns, std::chrono::system_clock::now() - std::chrono::hours(1)).empty());
  // Nothing was removed: 2 old names, 5 kept ones, the folder and the link make 9.
  EXPECT_EQ(namesIn(folder).size(), old.size() + kept.size() + 2);

  // A cut 5 seconds ahead makes the files just written count as stale without waiting or changing
  // their times.
  const auto removed = removeStaleTemporaries(folder, owns, std::chrono::system_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), std::set<std::string>(old.begin(), old.end()));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / ".settings.json.tmp-aaaaaaaaaaaa"));
  EXPECT_TRUE(fs::is_symlink(folder / ".settings.json.tmp-bbbbbbbbbbbb"));
  // With a start time in the future as the cut, this run's own temporaries would count as stale.
  EXPECT_LE(processStartTime(), std::chrono::system_clock::now());
  EXPECT_TRUE(removeStaleTemporaries(folder / "missing", owns, std::chrono::system_clock::now()).empty());
}

}  // namespace
}  // namespace mirel::base
