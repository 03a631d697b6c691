/*
 * Checks the user's own models: how their list is stored in custom_models.json, how entries reach
 * the catalogue, and what adding, downloading and deleting may touch on disk. Each test drives the
 * manager from the shared fixture and then looks at both the file and the catalogue. Saving a list
 * directly does not by itself stand for a catalogue update, so those tests call refreshModels()
 * before they look an entry up, while addCustomModel() does both steps. Failures are checked for
 * their message as well as for leaving the stored state alone.
 */
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "model_manager_fixture.h"
#include "transcription/model_error.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using testing_support::ModelManagerFixture;

class CustomModelsTest : public ModelManagerFixture {
 protected:
  fs::path listFile() const { return appData() / "custom_models.json"; }
  // An empty JSON object is enough, since adding a folder asks for a config.json and not for a
  // usable model.
  fs::path makeLocalModel(const std::string& name) {
    const fs::path folder = home_.root() / "elsewhere" / name;
    fs::create_directories(folder);
    test::writeFile(folder / "config.json", "{}");
    return folder;
  }
  // Finds the copies of an unreadable list by their name prefix, as the rest of the name varies.
  // The application data folder must exist, or the iterator throws.
  std::vector<fs::path> setAsideFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(appData())) {
      if (e.path().filename().string().starts_with("custom_models.unreadable-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(CustomModelsTest, JsonRoundTripWritesLocalPathOnlyWhenPresent) {
  // The members are id, display name, repository, variant, size hint and local path. The first
  // entry has no path, so its JSON object must lack the key altogether.
  const std::vector<CustomModelDefinition> list = {
      {"custom-0000000a", "Mine", "org/repo", "large", "1 GB", std::nullopt},
      {"custom-0000000b", "Local", "", "", "Local", "/data/models/x"},
  };
  manager().saveCustomModels(list);
  const auto json = nlohmann::json::parse(test::readFile(listFile()));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_FALSE(json[0].contains("localPath"));
  EXPECT_EQ(json[1]["localPath"], "/data/models/x");
  EXPECT_EQ(manager().loadCustomModels(), list);
  EXPECT_EQ(test::readFile(listFile()).find('\n'), std::string::npos) << "written compactly";
}

// A missing file and an empty array mean the same, and the catalogue then holds just its twelve
// other models.
TEST_F(CustomModelsTest, NoListMeansNoCustomModels) {
  EXPECT_TRUE(manager().loadCustomModels().empty());
  test::writeFile(listFile(), "[]");
  EXPECT_TRUE(manager().loadCustomModels().empty());
  EXPECT_EQ(manager().models().size(), 12u);
}

TEST_F(CustomModelsTest, UnreadableListIsEmptyLoggedAndSetAsideBeforeTheNextSave) {
  // The entry lacks sizeHint, which is enough to make the list unreadable although the text is
  // valid JSON.
  const std::string broken = R"([{"id":"custom-1","displayName":"A","repoId":"","variant":""}])";
  // Called before the broken file and the log capture exist, so that the count below comes from
  // the two loads alone.
  manager();
  test::writeFile(listFile(), broken);
  base::LogCapture logs;
  EXPECT_TRUE(manager().loadCustomModels().empty());
  EXPECT_TRUE(manager().loadCustomModels().empty());
  EXPECT_EQ(logs.countContaining("Failed to load custom models: "), 2u) << "one line per read";

  // Adding a model rewrites the list, which would destroy definitions that could not be read. The
  // old file is therefore moved aside first, and the new list starts out empty.
  manager().addCustomModel("New", makeLocalModel("new").string());
  const auto aside = setAsideFiles();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::readFile(aside[0]), broken) << "the old definitions survive";
  ASSERT_EQ(manager().loadCustomModels().size(), 1u);
  EXPECT_EQ(manager().loadCustomModels()[0].displayName, "New");
}

TEST_F(CustomModelsTest, WrongMemberTypesMakeTheWholeListUnreadable) {
  // One wrong member is enough to reject everything: an object in place of the array, a numeric
  // id, a numeric path, or no JSON at all.
  for (const char* text : {R"({"id":"x"})", R"([{"id":1,"displayName":"A","repoId":"","variant":"","sizeHint":""}])",
                           R"([{"id":"a","displayName":"A","repoId":"","variant":"","sizeHint":"","localPath":3}])",
                           "not json"}) {
    test::writeFile(listFile(), text);
    EXPECT_TRUE(manager().loadCustomModels().empty()) << text;
  }
}

TEST_F(CustomModelsTest, AddingALocalFolder) {
  // The identifier is "custom-" and the first eight hex digits of the UUID in lower case. Eight
  // digits can repeat, which a later test covers.
  EXPECT_EQ(makeCustomModelId(*base::Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301")), "custom-3f2504e0");

  const fs::path folder = makeLocalModel("mine");
  manager().addCustomModel("My Model", folder.string());
  const auto list = manager().loadCustomModels();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(std::regex_match(list[0].id, std::regex("custom-[0-9a-f]{8}"))) << list[0].id;
  EXPECT_EQ(list[0].repoId, "");
  EXPECT_EQ(list[0].variant, "");
  EXPECT_EQ(list[0].sizeHint, "Local");
  EXPECT_EQ(list[0].localPath, fs::canonical(folder).string());

  // No refresh is needed here: the addition has already put the entry into the catalogue.
  const auto* entry = find(list[0].id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->description, "Local model");
  EXPECT_EQ(entry->engineType, TranscriptionEngineType::whisper);
  EXPECT_TRUE(entry->isDownloaded);
  EXPECT_EQ(manager().customModelFolder(list[0].id), fs::canonical(folder));
  EXPECT_EQ(manager().engineType(list[0].id), TranscriptionEngineType::whisper);
}

TEST_F(CustomModelsTest, AFolderWithoutConfigIsRefused) {
  fs::create_directories(home_.root() / "empty");
  // The exception is caught by hand because its text is compared too; FAIL() ends the test if
  // nothing is thrown.
  try {
    manager().addCustomModel("X", (home_.root() / "empty").string());
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "Invalid model folder. The folder must contain a config.json file.");
  }
  // The folder is checked before anything is written, so a refusal does not even create the list.
  EXPECT_FALSE(fs::exists(listFile()));
}

TEST_F(CustomModelsTest, RepositoryModelsAreListedButNotDownloaded) {
  // With no local path there is no folder to report, and the repository name serves as the
  // description.
  manager().saveCustomModels({{"custom-12345678", "Hub Model", "org/repo", "v1", "Unknown", std::nullopt}});
  manager().refreshModels();
  const auto* entry = find("custom-12345678");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->description, "org/repo");
  EXPECT_FALSE(entry->isDownloaded);
  EXPECT_EQ(manager().customModelFolder("custom-12345678"), std::nullopt);
}

TEST_F(CustomModelsTest, UnsafeRepositoryOrVariantFailsCleanly) {
  struct Case {
    const char* repoId;
    const char* variant;
    const char* named;
  };
  // The rows cover steps to a parent folder, an empty path segment, a backslash, and a repository
  // name without an owner.
  const Case cases[] = {
      {"org/repo", "../../x", "../../x"},
      {"org/repo", "../sessions", "../sessions"},
      {"org/repo", "a//b", "a//b"},
      {"org/repo", "a\\b", "a\\b"},
      {"../x", "v", "../x"},
      {"org", "v", "org"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the check at the end of the loop sees only what this download
    // recorded.
    states_.clear();
    manager().saveCustomModels({{"custom-aaaaaaaa", "Bad", c.repoId, c.variant, "Unknown", std::nullopt}});
    manager().refreshModels();
    std::optional<ModelManager::FolderResult> result;
    manager().downloadModel("custom-aaaaaaaa", [&](ModelManager::FolderResult r) { result = std::move(r); });
    // The result arrives through the callback while the test pumps. Stopping here when it does not
    // arrive keeps an empty optional from being read.
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    try {
      // The failure travels inside the result and is thrown again by get(), not by downloadModel()
      // itself.
      result->get();
      ADD_FAILURE() << c.variant;
    } catch (const std::exception& e) {
      // The quotes are part of the search, so 'org' is not satisfied by a message that names
      // 'org/repo'.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.named + "'"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(states_.empty());
  }
  // The names are refused before any folder is made, so neither of these exists after all the
  // cases.
  EXPECT_FALSE(fs::exists(appData() / "models"));
  EXPECT_FALSE(fs::exists(appData() / "sessions"));
}

TEST_F(CustomModelsTest, DeletionRemovesOnlyDownloadedFolders) {
  // A folder the download made, one the user brought, and a path that names
  // the application data folder itself.
  const fs::path downloaded = appData() / "models" / "org" / "repo" / "v1";
  fs::create_directories(downloaded);
  test::writeFile(downloaded / "config.json", "{}");
  const fs::path own = makeLocalModel("own");
  fs::create_directories(appData() / "sessions");
  test::writeFile(appData() / "sessions" / "keep.json.gz", "x");

  // The last path begins with the models folder as text but leads to sessions once its ".." is
  // resolved, so comparing the beginning of the path would not be enough to protect that folder.
  manager().saveCustomModels({
      {"custom-00000001", "Downloaded", "org/repo", "v1", "Unknown", downloaded.string()},
      {"custom-00000002", "Own", "", "", "Local", own.string()},
      {"custom-00000003", "Root", "", "", "Local", appData().string()},
      {"custom-00000004", "Up", "", "", "Local", (appData() / "models" / ".." / "sessions").string()},
  });
  manager().refreshModels();
  // The second model is the selected one, so its deletion has to reset the selection as well.
  settings_.setString(common::keys::selectedModel, "custom-00000002");

  for (const char* id : {"custom-00000001", "custom-00000002", "custom-00000003", "custom-00000004"}) {
    manager().deleteModel(id);
  }
  // Only the folder below models is removed from disk. The other three entries leave the list, but
  // what they point to stays.
  EXPECT_FALSE(fs::exists(downloaded));
  EXPECT_TRUE(fs::exists(own / "config.json"));
  EXPECT_TRUE(fs::exists(appData() / "sessions" / "keep.json.gz"));
  EXPECT_TRUE(manager().loadCustomModels().empty());
  EXPECT_EQ(selected(), "none");
  // Four models were deleted, but only one of them was selected, so one change is announced.
  EXPECT_EQ(modelDidChange_, 1);

  // A second deletion of the same identifier is reported as an error and does not pass silently.
  try {
    manager().deleteModel("custom-00000001");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "Model 'custom-00000001' not found or already deleted.");
  }
}


// A list that cannot be written is an error for the caller, and neither the
// file nor the catalogue changes.
TEST_F(CustomModelsTest, AFailedSaveReachesTheCallerAndChangesNothing) {
  manager().addCustomModel("First", makeLocalModel("first").string());
  const auto onDisk = manager().loadCustomModels();
  const auto catalogue = manager().models();
  ASSERT_EQ(onDisk.size(), 1u);

  // The fault is a global setting. The destructor clears it even if an assertion or exception
  // leaves the test early, so that later tests can write files again.
  struct ResetFault {
    ~ResetFault() { base::setAtomicWriteFaultForTesting(std::nullopt); }
  } reset;
  // The write is made to fail at opening, writing and renaming in turn, and the old file must
  // survive each of them.
  for (const auto stage : {base::AtomicWriteStage::open, base::AtomicWriteStage::write,
                           base::AtomicWriteStage::rename}) {
    base::setAtomicWriteFaultForTesting(stage);
    base::LogCapture logs;
    try {
      manager().addCustomModel("Second", makeLocalModel("second").string());
      ADD_FAILURE() << "the addition reported success";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::customModelsNotSaved);
      EXPECT_TRUE(std::string(e.what()).starts_with("Failed to save custom models: ")) << e.what();
    }
    // Counted before the two failing calls below, so that only the addition can have logged the
    // line.
    EXPECT_EQ(logs.countContaining("Failed to save custom models: "), 1u);
    EXPECT_EQ(manager().models(), catalogue);

    EXPECT_THROW(manager().deleteModel(onDisk[0].id), ModelError);
    EXPECT_THROW(manager().saveCustomModels({}), ModelError);
    // Cleared before the list is read back; the next round sets its own fault.
    base::setAtomicWriteFaultForTesting(std::nullopt);
    EXPECT_EQ(manager().loadCustomModels(), onDisk);
  }
  // After a fresh read the catalogue is still the same, so memory and disk did not drift apart.
  manager().refreshModels();
  EXPECT_EQ(manager().models(), catalogue);
}

TEST_F(CustomModelsTest, ANewIdentifierMayNotRepeatAnExistingOne) {
  auto d = dependencies();
  // Every call returns the same UUID, so both additions derive custom-3f2504e0 and the second must
  // collide.
  d.newUuid = [] { return *base::Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301"); };
  rebuild(d);
  manager().addCustomModel("First", makeLocalModel("first").string());
  try {
    manager().addCustomModel("Second", makeLocalModel("second").string());
    FAIL() << "a second model took the same identifier";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::duplicateModelId);
    EXPECT_NE(std::string(e.what()).find("custom-3f2504e0"), std::string::npos) << e.what();
  }
  // The first model keeps the identifier, and the refused one leaves no trace in the list.
  const auto list = manager().loadCustomModels();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].displayName, "First");
}

TEST_F(CustomModelsTest, ALocalPathIsStoredResolved) {
  const fs::path folder = makeLocalModel("real");
  fs::create_symlink(folder, home_.root() / "link");
  fs::create_directories(home_.root() / "elsewhere" / "sub");
  // Three spellings of one folder: through a symbolic link, through "..", and with a trailing
  // slash. Each must be stored as the canonical path.
  const std::string typed[] = {
      (home_.root() / "link").string(),
      (home_.root() / "elsewhere" / "sub" / ".." / "real").string(),
      (home_.root() / "elsewhere" / "real").string() + "/",
  };
  for (const auto& path : typed) {
    // The same folder may be added more than once. Each addition goes to the end of the list, so
    // back() is the one just made.
    manager().addCustomModel("M", path);
    EXPECT_EQ(manager().loadCustomModels().back().localPath, fs::canonical(folder).string()) << path;
  }
  // The link moved later: the model stays where it was added.
  fs::remove(home_.root() / "link");
  fs::create_directories(home_.root() / "other");
  fs::create_symlink(home_.root() / "other", home_.root() / "link");
  // The first entry was added through the link. Had the link's own path been stored, the model
  // would now resolve to the other folder.
  EXPECT_EQ(manager().customModelFolder(manager().loadCustomModels().front().id), fs::canonical(folder));
}

}  // namespace
}  // namespace mirel::transcription
