/*
 * Pins where model folders are looked up and which entry counts as an installed model. The fixture
 * points XDG_DATA_HOME at a temporary folder and captures the log; the tests then build a
 * directory tree, ask ModelPaths and compare the path or nullopt it returns. The log tells two
 * empty results apart: an absent models folder stays silent, while one that cannot be listed
 * leaves one error record.
 */
#include "common/model_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/logging.h"
#include "support/temp_env.h"

namespace mirel::common {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kFailureText = "Failed to read model directory at ";

class ModelPathsTest : public testing::Test {
 protected:
  // Spelled out from dir_ rather than asked of ModelPaths, so it serves as an independent expected
  // value.
  fs::path modelsDir() const {
    return dir_.path() / "Mirel" / "models" / "mlx-community" / "whisper";
  }
  void addModel(const std::string& name, bool withConfig) {
    fs::create_directories(modelsDir() / name);
    if (withConfig) test::writeFile(modelsDir() / name / "config.json", "{}");
  }

  // The order of these members matters: data_ is initialised from dir_.path(), so dir_ must be
  // declared first. Destruction runs backwards, so data_ ends before the folder it names.
  TempDir dir_;
  ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
  base::LogCapture logs_;
};

TEST_F(ModelPathsTest, FoldersFollowTheDataHome) {
  EXPECT_EQ(ModelPaths::appSupportDirectory(), dir_.path() / "Mirel");
  EXPECT_EQ(ModelPaths::whisperModelsDirectory(), modelsDir());
  EXPECT_FALSE(fs::exists(dir_.path() / "Mirel")) << "looking a folder up must not create it";
}

TEST_F(ModelPathsTest, NoDataFolderGivesNothing) {
  ScopedEnv noData{"XDG_DATA_HOME", std::nullopt};
  // HOME has to go as well, because the XDG default for the data folder is derived from it.
  ScopedEnv noHome{"HOME", std::nullopt};
  EXPECT_EQ(ModelPaths::appSupportDirectory(), std::nullopt);
  EXPECT_EQ(ModelPaths::whisperModelsDirectory(), std::nullopt);
  EXPECT_EQ(ModelPaths::installedWhisperModelFolder("base", "base"), std::nullopt);
  EXPECT_EQ(logs_.countContaining(kFailureText), 0u);
}

TEST_F(ModelPathsTest, MissingModelsFolderGivesNothingQuietly) {
  EXPECT_EQ(ModelPaths::installedWhisperModelFolder("base", std::nullopt), std::nullopt);
  EXPECT_TRUE(logs_.messages("ModelPaths").empty());
}

TEST_F(ModelPathsTest, SkipsAMatchWithoutConfig) {
  // Both names end in "-base", but only y-base holds config.json. Directory listings have no fixed
  // order, so the search must pass over x-base whenever it comes up.
  addModel("x-base", false);
  addModel("y-base", true);
  EXPECT_EQ(ModelPaths::installedWhisperModelFolder("base", std::nullopt), modelsDir() / "y-base");
  EXPECT_TRUE(logs_.messages("ModelPaths").empty());
}

TEST_F(ModelPathsTest, MatchingRules) {
  struct Case {
    const char* entry;
    const char* modelId;
    std::optional<std::string_view> variant;
    bool found;
  };
  const Case cases[] = {
      {"whisper-base", "base", std::nullopt, true},              // ends with "-" + id
      {"base", "base", std::nullopt, true},                      // equals id
      {"whisper-small-mlx", "base", "whisper-small-mlx", true},  // equals variant
      {"xbase", "base", std::nullopt, false},                    // suffix without the dash
      {"base-x", "base", std::nullopt, false},                   // id at the front
      {"whisper-base-mlx", "base", std::nullopt, false},
      {"Whisper-Base", "base", std::nullopt, false},             // case matters
      {"whisper-small-mlx", "base", "small", false},             // variant must match whole
  };
  for (const auto& c : cases) {
    // A fresh root for each row keeps an entry from an earlier row from matching in a later one.
    TempDir root;
    ScopedEnv data{"XDG_DATA_HOME", root.path().string()};
    auto dir = root.path() / "Mirel" / "models" / "mlx-community" / "whisper";
    fs::create_directories(dir / c.entry);
    test::writeFile(dir / c.entry / "config.json", "{}");
    auto found = ModelPaths::installedWhisperModelFolder(c.modelId, c.variant);
    if (c.found) {
      EXPECT_EQ(found, dir / c.entry) << c.entry;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.entry;
    }
  }
}

TEST_F(ModelPathsTest, ConfigMustBeDirectlyInsideTheEntry) {
  addModel("whisper-base", false);
  // Two decoys, one config.json beside the entry and one a level below it; neither may make the
  // entry count.
  test::writeFile(modelsDir() / "config.json", "{}");
  fs::create_directories(modelsDir() / "whisper-base" / "nested");
  test::writeFile(modelsDir() / "whisper-base" / "nested" / "config.json", "{}");
  EXPECT_EQ(ModelPaths::installedWhisperModelFolder("base", std::nullopt), std::nullopt);
}

TEST_F(ModelPathsTest, UnlistableModelsFolderLogsOnceAndGivesNothing) {
  fs::create_directories(modelsDir().parent_path());
  // A plain file in the folder's place exists but cannot be listed. Unlike removed permissions,
  // this also fails for a root user.
  test::writeFile(modelsDir(), "not a folder");
  EXPECT_EQ(ModelPaths::installedWhisperModelFolder("base", "base"), std::nullopt);

  ASSERT_EQ(logs_.countContaining(kFailureText), 1u);
  for (const auto& r : logs_.records()) {
    if (r.category != "ModelPaths") continue;
    EXPECT_EQ(r.level, base::LogLevel::error);
    EXPECT_EQ(r.subsystem, "com.velkor.mirel");
    const std::string prefix = std::string(kFailureText) + modelsDir().string() + ": ";
    EXPECT_TRUE(r.message.starts_with(prefix)) << r.message;
    // A message equal to the bare prefix would pass starts_with, so the greater length is what
    // shows that a description follows.
    EXPECT_GT(r.message.size(), prefix.size()) << "the error's description is missing";
  }
}

}  // namespace
}  // namespace mirel::common
