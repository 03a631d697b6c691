/*
 * Checks the table that ties model ids to their licence documents, the lookup into it, and the
 * install that copies an entry's documents into a ModelLicenses folder inside a model's folder.
 * Expected bytes are read from the source folder named by the build, so copies are compared with
 * the originals and not with text kept in the tests. The directory override outlives a single
 * call, so the test that sets it clears it again before it checks anything.
 */
#include "common/model_licenses.h"

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "support/temp_env.h"

namespace mirel::common {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

const fs::path kSource = MIREL_LICENSE_SOURCE_DIR;

// Catches filesystem errors too, as they derive from std::system_error; other exceptions pass
// through and fail the test. When nothing is thrown the returned code is empty and equals none of
// the std::errc values compared here, so a call that wrongly succeeds fails its check.
std::error_code errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

TEST(ModelLicenses, TableShape) {
  const auto& entries = ModelLicenses::entries();
  std::vector<std::string> ids;
  std::set<std::string> documents;
  for (const auto& e : entries) {
    ids.push_back(e.id);
    EXPECT_FALSE(e.documents.empty()) << e.id;
    // A name listed by several entries counts once, so the 30 below is the number of distinct
    // documents.
    documents.insert(e.documents.begin(), e.documents.end());
  }
  // The order matters too: later checks reach whisper, distil-whisper and llama by the indexes 0,
  // 1 and 7.
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper", "distil-whisper", "embedding-gemma", "voxtral", "diarization",
                                           "qwen", "deepseek", "llama"}));
  EXPECT_EQ(documents.size(), 30u);
  for (const auto& d : documents) EXPECT_TRUE(fs::is_regular_file(kSource / d)) << d;
  EXPECT_EQ(entries[0].documents,
            (std::vector<std::string>{"Whisper-NOTICE.txt", "Whisper-MIT.txt", "Argmax-MIT.txt",
                                      "Whisper-Model-Card.txt"}));
  EXPECT_EQ(entries[7].documents.front(), "Notice");
}

TEST(ModelLicenses, Lookup) {
  struct Case {
    const char* modelId;
    const char* entry;  // null: none
  };
  const Case cases[] = {
      {"large-v3-v20240930_turbo_632MB", "whisper"}, {"base", "whisper"},         {"qwen3-1.7b", "qwen"},
      {"distil-large-v3_594MB", "distil-whisper"},  {"voxtral", "voxtral"},       {"llama3.2-1b", "llama"},
      {"diarization", nullptr},                      {"none", nullptr},            {"custom-1234abcd", nullptr},
      {"Tiny", nullptr},                             {" base", nullptr},
  };
  for (const auto& c : cases) {
    const auto* entry = ModelLicenses::licenseEntry(c.modelId);
    if (c.entry) {
      // An ASSERT, since the next line reads through the pointer.
      ASSERT_NE(entry, nullptr) << c.modelId;
      EXPECT_EQ(entry->id, c.entry);
    } else {
      EXPECT_EQ(entry, nullptr) << c.modelId;
    }
  }
}

TEST(ModelLicenses, InstallCopiesByteIdenticalDocumentsOnce) {
  TempDir dir;
  const fs::path model = dir.path() / "not" / "yet" / "there";
  ModelLicenses::installLicenseDocuments("whisper", model);
  const fs::path target = model / "ModelLicenses";
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(target)) {
    ++count;
    EXPECT_EQ(readFile(e.path()), readFile(kSource / e.path().filename())) << e.path();
  }
  EXPECT_EQ(count, 4u);

  // A rerun writes nothing: the copies keep their times.
  const auto old = fs::last_write_time(target) - std::chrono::hours(1);
  // Set an hour back, so that even a rewrite within the same clock tick would show as a changed
  // time.
  for (const auto& e : fs::directory_iterator(target)) fs::last_write_time(e.path(), old);
  ModelLicenses::installLicenseDocuments("whisper", model);
  for (const auto& e : fs::directory_iterator(target)) EXPECT_EQ(fs::last_write_time(e.path()), old) << e.path();

  // A changed or truncated copy is replaced whole; a foreign file stays.
  std::string changed = readFile(target / "Whisper-MIT.txt");
  // Flips one bit and keeps the length, so comparing sizes alone would miss it; the notice below
  // is cut by one byte instead.
  changed[10] ^= 1;
  test::writeFile(target / "Whisper-MIT.txt", changed);
  const std::string full = readFile(kSource / "Whisper-NOTICE.txt");
  test::writeFile(target / "Whisper-NOTICE.txt", full.substr(0, full.size() - 1));
  test::writeFile(target / "mine.txt", "mine");
  ModelLicenses::installLicenseDocuments("whisper", model);
  EXPECT_EQ(readFile(target / "Whisper-MIT.txt"), readFile(kSource / "Whisper-MIT.txt"));
  EXPECT_EQ(readFile(target / "Whisper-NOTICE.txt"), full);
  // Only the damaged copies are rewritten: this one still has the time set above.
  EXPECT_EQ(fs::last_write_time(target / "Argmax-MIT.txt"), old);
  EXPECT_EQ(readFile(target / "mine.txt"), "mine");
}

TEST(ModelLicenses, UnknownEntriesAreNoSuchFile) {
  TempDir dir;
  for (const char* id : {"Whisper", "gemma", ""}) {
    EXPECT_EQ(errorOf([&] { ModelLicenses::installLicenseDocuments(id, dir.path() / "m"); }),
              std::errc::no_such_file_or_directory)
        << id;
  }
  EXPECT_EQ(errorOf([&] { ModelLicenses::installLicenseDocumentsForModel("custom-1234abcd", dir.path() / "m"); }),
            std::errc::no_such_file_or_directory);
  // The failed calls must not leave an empty model folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
}

TEST(ModelLicenses, AMissingDocumentStopsTheInstallThere) {
  TempDir fixture, dir;
  // Argmax-MIT.txt is left out. It is the third of whisper's four documents, so two copies come
  // before the failure and one would come after it.
  for (const char* name : {"Whisper-NOTICE.txt", "Whisper-MIT.txt", "Whisper-Model-Card.txt", "Apache-2.0.txt"}) {
    fs::copy_file(kSource / name, fixture.path() / name);
  }
  ModelLicenses::setLicenseDirectoryOverride(fixture.path());
  const auto code = errorOf([&] { ModelLicenses::installLicenseDocuments("whisper", dir.path()); });
  // errorOf has caught the failure, so this line is reached and later tests see the normal folder
  // again.
  ModelLicenses::setLicenseDirectoryOverride(std::nullopt);
  EXPECT_EQ(code, std::errc::no_such_file_or_directory);
  // There is no rollback: what was copied before the failure stays.
  EXPECT_TRUE(fs::exists(dir.path() / "ModelLicenses" / "Whisper-NOTICE.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "ModelLicenses" / "Whisper-MIT.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "ModelLicenses" / "Whisper-Model-Card.txt")) << "after the missing one";
}

TEST(ModelLicenses, ResourceFolderIsFoundFromTheBuildTree) {
  EXPECT_TRUE(fs::exists(ModelLicenses::licenseDirectory() / "Apache-2.0.txt"));
  EXPECT_EQ(ModelLicenses::findLicenseDirectory("/opt/mirel/share/mirel"), "/opt/mirel/share/mirel/ModelLicenses");
}

TEST(ModelLicenses, TextsNameTheConversionsWeDownload) {
  const std::string notice = readFile(kSource / "Whisper-NOTICE.txt");
  // Each repository listed for whisper and distil-whisper must stand word for word in this one
  // notice, so a new one in the table needs a mention in the text.
  for (const auto& repo : ModelLicenses::entries()[0].repositories) {
    EXPECT_NE(notice.find(repo), std::string::npos) << repo;
  }
  for (const auto& repo : ModelLicenses::entries()[1].repositories) {
    EXPECT_NE(notice.find(repo), std::string::npos) << repo;
  }
  EXPECT_EQ(ModelLicenses::entries()[0].attribution.find("Core ML"), std::string::npos);
}

}  // namespace
}  // namespace mirel::common
