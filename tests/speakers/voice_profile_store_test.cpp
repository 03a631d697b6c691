// The voice profile store on a real folder: order, the file's form, bad
// files kept, foreign sample names never touched, atomic sample updates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>
#include <regex>

#include "audio/audio_utils.h"
#include "base/atomic_file.h"
#include "base/logging.h"
#include "speakers/voice_profile_store.h"
#include "support/temp_env.h"

namespace mirel::speakers::test {
namespace {

using mirel::test::readFile;
using mirel::test::writeFile;
namespace fs = std::filesystem;

// Each test has its own temporary directory, and folder() is only a path below it: the fixture
// doesn't create it. Tests that plant files there before the store exists must call
// create_directories first.
class VoiceProfileStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "voice_profiles"; }
  fs::path listFile() const { return folder() / "profiles.json"; }
  // 16000 equal samples, encoded as the bytes of a WAV file. The value is a parameter so that two
  // samples differ byte for byte, as 0.25 and 0.5 do in the update test, and a plain string
  // comparison tells which one is on disk.
  std::string wav(float value = 0.25f) const { return audio::AudioUtils::createWAVData(std::vector<float>(16000, value)); }

  mirel::test::TempDir dir;
};

TEST_F(VoiceProfileStoreTest, ProfilesAreSortedByNameAndPersistInTheirForm) {
  std::vector<std::string> names;
  {
    // The inner scope ends this store before the file is examined, so the checks below see only
    // what reached the disk.
    VoiceProfileStore store(folder());
    EXPECT_TRUE(store.profiles().empty());
    int changes = 0;
    auto connection = store.profilesChanged.connect([&] { ++changes; });
    store.createProfile("bob", {0.5f, -1.25f}, wav(), 1.0);
    store.createProfile("Alice", {1, 2}, std::nullopt, 2.5);
    store.createProfile("carol", {3, 4}, wav(), 1.0);
    store.createProfile("alice", {5, 6}, std::nullopt, 1.0);  // equal at secondary strength: after "Alice"
    // One emission for each of the four creations, with or without a sample.
    EXPECT_EQ(changes, 4);
    for (const auto& p : store.profiles()) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alice", "alice", "bob", "carol"}));
  }
  const auto json = nlohmann::json::parse(readFile(listFile()));
  ASSERT_EQ(json.size(), 4u);
  const std::string text = readFile(listFile());
  // Sorted keys, whole-second UTC dates, upper-case ids.
  const auto bob = text.find("\"bob\"");
  ASSERT_NE(bob, std::string::npos);
  // An entry holds no nested object, so the nearest brace before the name opens bob's own entry.
  // The searches below start there, past the same keys in the two entries ahead of it.
  const auto object = text.rfind('{', bob);
  std::vector<std::string> keys;
  // Index 2 is bob in the order Alice, alice, bob, carol. The parsed object sorts its keys itself,
  // so this list proves which keys exist but not how they were written; the search through the raw
  // text below proves the order.
  for (auto& [key, value] : json[2].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audioDuration", "audioFileName", "createdAt", "embedding", "id", "name",
                                            "updatedAt"}));
  std::size_t last = object;
  for (const auto& key : keys) {
    const auto at = text.find("\"" + key + "\"", object);
    EXPECT_GT(at, last) << key << " out of order in the text";
    last = at;
  }
  EXPECT_TRUE(std::regex_match(json[2]["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const std::string id = json[2]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(json[2]["audioFileName"], id + ".wav");
  // Entry 0 is "Alice", created without a sample: the key is left out, not written as null, while
  // the duration is still stored.
  EXPECT_FALSE(json[0].contains("audioFileName"));
  EXPECT_EQ(json[0]["audioDuration"], 2.5);

  // A new store reads the same list, in the file's order.
  VoiceProfileStore again(folder());
  std::vector<std::string> reread;
  for (const auto& p : again.profiles()) reread.push_back(p.name);
  EXPECT_EQ(reread, names);
  // 0.5 and -1.25 are exact in binary, so they can be compared for equality after the trip through
  // text.
  EXPECT_EQ(again.profiles()[2].embedding, (std::vector<float>{0.5f, -1.25f}));
  ASSERT_TRUE(again.audioFileURL(again.profiles()[2]));
  EXPECT_EQ(readFile(*again.audioFileURL(again.profiles()[2])), wav());
  EXPECT_FALSE(again.audioFileURL(again.profiles()[0]));
  // The total covers the list file and the two samples of bob and carol; the other two profiles
  // have none.
  const auto expectedBytes = fs::file_size(listFile()) + 2 * wav().size();
  EXPECT_EQ(again.totalStorageBytes(), static_cast<std::int64_t>(expectedBytes));
}

TEST_F(VoiceProfileStoreTest, AnUnreadableFileGivesAnEmptyListAndIsKeptAside) {
  // A valid entry, so each text case fails only through what surrounds it: a missing closing
  // bracket, no enclosing list, or 300 nested arrays beside it.
  const std::string entry =
      R"({"audioDuration":1,"createdAt":"2026-12-14T20:37:32Z","embedding":[1],"id":"6F1C2B7E-3A41-4C2B-9D0E-1A2B3C4D5E6F","name":"X","updatedAt":"2026-12-14T20:37:32Z"})";
  struct Case {
    const char* what;
    std::string bytes;  // empty: made by `make`
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"cut short", "[" + entry, {}},
      {"not a list", entry, {}},
      {"nested too deeply", "[" + entry + "," + std::string(300, '[') + std::string(300, ']') + "]", {}},
      {"a FIFO", "", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to /dev/zero", "", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
  };
  // All cases share one folder path, so it is wiped and made again each time; otherwise a file set
  // aside by one case would change the number the next one gets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (c.make) {
      c.make(listFile());
    } else {
      writeFile(listFile(), c.bytes);
    }
    // The first name for a set-aside file is already taken. The store has to move on to
    // profiles.json.bad.1 and leave this one as it is, which is checked after the save.
    writeFile(folder() / "profiles.json.bad", "an older one");
    base::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    VoiceProfileStore store(folder());
    // Opening a FIFO for reading blocks while nobody writes to it, and /dev/zero never ends. A
    // load that simply read the path to its end would not return, so the kind of file has to
    // matter before its contents do.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(store.profiles().empty());
    EXPECT_EQ(logs.countContaining("Failed to load voice profiles: "), 1u);
    // Loading alone changes nothing on disk; the file is moved aside by the first save, here
    // createProfile. The special files are not read back, since that would hang the test itself.
    if (!c.make) EXPECT_EQ(readFile(listFile()), c.bytes) << "untouched until the next save";
    store.createProfile("New", {1}, std::nullopt, 1);
    EXPECT_EQ(readFile(folder() / "profiles.json.bad"), "an older one");
    const fs::path aside = folder() / "profiles.json.bad.1";
    if (c.make) {
      // symlink_status looks at the link and not at its target, so this shows that the planted
      // object itself was moved. Following the link would report the device behind it.
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)) || fs::is_symlink(fs::symlink_status(aside)));
    } else {
      EXPECT_EQ(readFile(aside), c.bytes);
    }
    EXPECT_EQ(nlohmann::json::parse(readFile(listFile())).size(), 1u);
  }
}

// One damaged entry (an id that is no UUID, a missing field) hides nothing
// else, and stays in the file through later saves.
TEST_F(VoiceProfileStoreTest, ABadEntryIsSkippedLoggedAndKeptInTheFile) {
  fs::create_directories(folder());
  // Builds an entry that is complete but for the optional audioFileName, so each damaged one below
  // differs from a good one in a single respect.
  auto entry = [](const std::string& id, const std::string& name) {
    return nlohmann::json{{"audioDuration", 1.5},  {"createdAt", "2026-12-14T20:37:32Z"}, {"embedding", {1.0, 2.0}},
                          {"id", id},              {"name", name},                        {"updatedAt", "2026-12-14T20:37:32Z"}};
  };
  nlohmann::json noDuration = entry("0E6B3C2A-1111-4C2B-9D0E-1A2B3C4D5E6F", "Nodur");
  noDuration.erase("audioDuration");
  // The log counts entries from 0: "Bad" is entry 1 and "Nodur", which lacks its duration, is
  // entry 2.
  const nlohmann::json list = {entry("6F1C2B7E-3A41-4C2B-9D0E-1A2B3C4D5E6F", "Ann"), entry("not-a-uuid", "Bad"),
                               noDuration, entry("7A1C2B7E-3A41-4C2B-9D0E-1A2B3C4D5E6F", "Bea")};
  writeFile(listFile(), list.dump());
  base::LogCapture logs;
  VoiceProfileStore store(folder());
  std::vector<std::string> names;
  for (const auto& p : store.profiles()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bea"}));
  EXPECT_EQ(logs.countContaining("Skipped voice profile entry 1: \"id\" is not a UUID"), 1u);
  EXPECT_EQ(logs.countContaining("Skipped voice profile entry 2"), 1u);
  EXPECT_EQ(logs.countContaining("Failed to load voice profiles"), 0u);

  store.createProfile("Cid", {3}, std::nullopt, 1);
  const auto saved = nlohmann::json::parse(readFile(listFile()));
  // Two good entries, two damaged ones carried over and the new one make five; a fresh store then
  // reads three of them.
  ASSERT_EQ(saved.size(), 5u);
  // Parsed values are compared, so the order of keys and the spacing don't matter, but every field
  // of the damaged entry must survive.
  EXPECT_NE(std::find(saved.begin(), saved.end(), list[1]), saved.end()) << saved.dump();
  EXPECT_NE(std::find(saved.begin(), saved.end(), noDuration), saved.end()) << saved.dump();
  // Only a file that fails as a whole is set aside; damaged entries inside a readable list are not
  // a reason for it.
  EXPECT_FALSE(fs::exists(folder() / "profiles.json.bad"));
  VoiceProfileStore again(folder());
  EXPECT_EQ(again.profiles().size(), 3u);
}

TEST_F(VoiceProfileStoreTest, ANonFiniteEmbeddingIsNeverWritten) {
  VoiceProfileStore store(folder());
  store.createProfile("Good", {1, 2}, std::nullopt, 1);
  const std::string before = readFile(listFile());
  base::LogCapture logs;
  // JSON has no NaN, and the library would write null in its place, which is no number to read
  // back. The whole save is refused instead, so the file keeps its earlier bytes with "Good"
  // alone, while memory holds both profiles.
  store.createProfile("Broken", {std::numeric_limits<float>::quiet_NaN(), 1}, std::nullopt, 1);
  EXPECT_EQ(logs.countContaining("Failed to save voice profiles: "), 1u);
  EXPECT_EQ(readFile(listFile()), before);
  EXPECT_EQ(store.profiles().size(), 2u) << "memory keeps the change";
}

TEST_F(VoiceProfileStoreTest, ForeignSampleNamesAreNeverReadCountedOrDeleted) {
  fs::create_directories(folder());
  writeFile(dir.path() / "canary.wav", "canary");
  const std::string other = "0A1B2C3D-0000-4000-8000-000000000001";
  writeFile(folder() / (other + ".wav"), "someone else's");
  // A path out of the folder, an absolute path, a file in the folder that belongs to another id,
  // and two directories. An entry may name only the file made from its own id.
  const std::vector<std::string> foreign = {"../canary.wav", (dir.path() / "canary.wav").string(), other + ".wav",
                                            "/", ".."};
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    // The last group of the id has eleven digits here and the index adds the twelfth, so the ids
    // are valid and distinct for up to ten entries.
    list.push_back({{"audioDuration", 1.0},
                    {"audioFileName", foreign[i]},
                    {"createdAt", "2026-12-14T20:37:32Z"},
                    {"embedding", {1.0}},
                    {"id", "6F1C2B7E-3A41-4C2B-9D0E-1A2B3C4D5E6" + std::to_string(i)},
                    {"name", "P" + std::to_string(i)},
                    {"updatedAt", "2026-12-14T20:37:32Z"}});
  }
  writeFile(listFile(), list.dump());
  base::LogCapture logs;
  VoiceProfileStore store(folder());
  ASSERT_EQ(store.profiles().size(), foreign.size());
  // The profiles load all the same; just the claim on the file is refused, with one log line for
  // each.
  EXPECT_EQ(logs.countContaining("not its own sample"), foreign.size());
  for (const auto& p : store.profiles()) EXPECT_FALSE(store.audioFileURL(p)) << *p.audioFileName;
  // Only the list file counts, although the other id's sample lies in the same folder.
  EXPECT_EQ(store.totalStorageBytes(), static_cast<std::int64_t>(fs::file_size(listFile())));
  // auto makes a copy here, so the deletions can't disturb the list being walked.
  const auto ids = store.profiles();
  for (const auto& p : ids) store.deleteProfile(p.id);
  EXPECT_TRUE(store.profiles().empty());
  EXPECT_EQ(readFile(dir.path() / "canary.wav"), "canary");
  EXPECT_EQ(readFile(folder() / (other + ".wav")), "someone else's");
}

TEST_F(VoiceProfileStoreTest, UpdatesReplaceTheSampleAtomicallyOrKeepTheOld) {
  VoiceProfileStore store(folder());
  const auto profile = store.createProfile("Zed", {1}, wav(0.25f), 1.0);
  const fs::path sample = folder() / (profile.id.toString() + ".wav");
  ASSERT_EQ(readFile(sample), wav(0.25f));

  // Only a new name: re-sorted, the sample untouched.
  store.createProfile("Mia", {2}, std::nullopt, 1.0);
  // A nullopt argument leaves its field as it was. "Zed" sorts after "Mia" and "Abe" before it, so
  // finding it at index 0 proves the list was sorted again.
  store.updateProfile(profile.id, std::string("Abe"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(store.profiles()[0].name, "Abe");
  EXPECT_EQ(readFile(sample), wav(0.25f));

  // A failed write keeps the old sample and its name.
  base::setAtomicWriteFaultForTesting(base::AtomicWriteStage::write);
  base::LogCapture logs;
  store.updateProfile(profile.id, std::nullopt, std::vector<float>{9}, wav(0.5f), 2.0);
  base::setAtomicWriteFaultForTesting(std::nullopt);
  EXPECT_EQ(logs.countContaining("Failed to save updated audio file: "), 1u);
  EXPECT_EQ(readFile(sample), wav(0.25f));
  ASSERT_TRUE(store.audioFileURL(store.profiles()[0]));

  store.updateProfile(profile.id, std::nullopt, std::nullopt, wav(0.5f), 2.0);
  EXPECT_EQ(readFile(sample), wav(0.5f));
  EXPECT_EQ(store.profiles()[0].audioDuration, 2.0);
  EXPECT_EQ(audio::AudioUtils::loadWAVSamples(sample)->size(), 16000u);

  // A profile without a sample gets one; a sample removed by hand is no URL.
  const auto mia = store.profiles()[1];
  store.updateProfile(mia.id, std::nullopt, std::nullopt, wav(), 1.0);
  EXPECT_TRUE(store.audioFileURL(store.profiles()[1]));
  fs::remove(folder() / (mia.id.toString() + ".wav"));
  EXPECT_FALSE(store.audioFileURL(store.profiles()[1]));
  store.deleteProfile(mia.id);
  // The file is already gone, so deleting it fails and is logged, yet the profile is still
  // removed.
  EXPECT_EQ(logs.countContaining("Failed to delete audio file: "), 1u);
  EXPECT_EQ(store.profiles().size(), 1u);

  // An unknown id is logged and otherwise ignored; no profile is created for it.
  store.updateProfile(base::Uuid::random(), std::string("x"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(logs.countContaining("Profile not found for update: "), 1u);
}

TEST_F(VoiceProfileStoreTest, WithoutADataFolderNothingIsWritten) {
  base::LogCapture logs;
  VoiceProfileStore store(std::nullopt);
  EXPECT_GE(logs.countContaining("No data folder"), 1u);
  const auto p = store.createProfile("Alice", {1}, wav(), 1.0);
  EXPECT_EQ(store.profiles().size(), 1u);
  // The sample had nowhere to go, so the profile names no file, though it exists in memory.
  EXPECT_FALSE(p.audioFileName);
  EXPECT_EQ(store.totalStorageBytes(), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace mirel::speakers::test
