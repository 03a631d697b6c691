/*
 * Checks the catalogue of models kept by the manager: which rows it lists, which count as
 * downloaded, and how selection, load state and deletion behave. Tests put folders on disk and
 * call refreshModels so that the manager looks again, or rebuild it with other dependencies.
 * Selection is stored in the settings, and the fixture counts change notices, which lets the tests
 * tell a refused request from one that took effect.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "model_manager_fixture.h"
#include "transcription/model_error.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using testing_support::ModelManagerFixture;
using Type = TranscriptionEngineType;

class ModelCatalogueTest : public ModelManagerFixture {};

// Order is part of the check. Without the runtime, embedding-gemma is missing from the list and
// has no engine type either.
TEST_F(ModelCatalogueTest, BuiltInRowsWithoutACoreMLRuntime) {
  const auto& models = manager().models();
  EXPECT_EQ(ids(models), (std::vector<std::string>{"none", "voxtral", "tiny", "base", "small", "medium", "large-v3",
                                                   "small.en", "large-v3-v20240930", "large-v3-v20240930_626MB",
                                                   "large-v3-v20240930_turbo_632MB", "distil-large-v3_594MB"}));
  EXPECT_EQ(manager().engineType("embedding-gemma"), std::nullopt);
  EXPECT_EQ(manager().engineType("base"), Type::whisper);
  EXPECT_EQ(manager().engineType("voxtral"), Type::voxtral);
  // Ids are matched with their case, so "Base" is unknown.
  EXPECT_EQ(manager().engineType("Base"), std::nullopt);

  const auto* none = find("none");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->sizeHint, "\u2014");
  EXPECT_EQ(none->description, "Audio-only (no live transcription)");
  const auto* turbo = find("large-v3-v20240930_turbo_632MB");
  ASSERT_NE(turbo, nullptr);
  EXPECT_EQ(turbo->name, "Large v3 Turbo Compressed");
  EXPECT_EQ(turbo->sizeHint, "~632MB");
}

TEST_F(ModelCatalogueTest, ThirteenRowsWhereTheRuntimeExists) {
  auto d = dependencies();
  d.embeddingGemmaSupported = true;
  fs::path seen;
  // The probe records the folder it is asked about; if it were never called, seen would stay empty
  // and the last check would fail.
  d.embeddingGemmaInstalled = [&](const fs::path& folder) {
    seen = folder;
    return true;
  };
  rebuild(d);
  ASSERT_EQ(manager().models().size(), 13u);
  // The extra row goes in at index 2, behind none and voxtral, and pushes the Whisper rows down by
  // one.
  EXPECT_EQ(manager().models()[2].id, "embedding-gemma");
  EXPECT_EQ(manager().models()[2].description, "Fast English-only ASR \u00b7 needs a Core ML runtime");
  EXPECT_EQ(manager().engineType("embedding-gemma"), Type::embeddingGemma);
  EXPECT_TRUE(manager().models()[2].isDownloaded);
  EXPECT_EQ(seen, appData() / "EmbeddingGemma" / "v5");
}

// Voxtral's engine fetches its model on first use, so the row counts as
// downloaded whatever the hub cache holds.
TEST_F(ModelCatalogueTest, EmptyDiskHasNoneAndVoxtral) {
  EXPECT_EQ(ids(manager().downloadedModels()), (std::vector<std::string>{"none", "voxtral"}));
  EXPECT_TRUE(find("voxtral")->isDownloaded);
}

// A folder counts when it holds a config and is named by the plain id or by the id with its
// publisher prefix. The match is on the whole name: the 626MB folder must not mark large-v3 or
// large-v3-v20240930 as downloaded.
TEST_F(ModelCatalogueTest, FolderRulesDecideWhatIsDownloaded) {
  struct Case {
    const char* folder;
    bool withConfig;
    std::vector<std::string> downloaded;  // beyond none and voxtral
  };
  const Case cases[] = {
      {"openai_whisper-base", true, {"base"}},
      {"openai_whisper-base", false, {}},
      {"openai_whisper-small.en", true, {"small.en"}},
      {"openai_whisper-large-v3-v20240930_626MB", true, {"large-v3-v20240930_626MB"}},
      {"base", true, {"base"}},
      {"distil-whisper_distil-large-v3_594MB", true, {"distil-large-v3_594MB"}},
  };
  for (const auto& c : cases) {
    // Removes the folder of the previous case, which would otherwise still be counted.
    fs::remove_all(whisperModels());
    installFolder(c.folder, c.withConfig);
    manager().refreshModels();
    std::vector<std::string> expected = {"none", "voxtral"};
    expected.insert(expected.end(), c.downloaded.begin(), c.downloaded.end());
    EXPECT_EQ(ids(manager().downloadedModels()), expected) << c.folder;
  }
}

TEST_F(ModelCatalogueTest, VariantsAndTheirIdentifiers) {
  // nullopt stands both for a listed model without a variant and for an unknown id, so it cannot
  // be used to test whether a model exists.
  EXPECT_EQ(manager().variant("base"), std::nullopt);
  EXPECT_EQ(manager().variant("large-v3-v20240930_626MB"), "openai_whisper-large-v3-v20240930_626MB");
  EXPECT_EQ(manager().variant("unknown"), std::nullopt);
}

TEST_F(ModelCatalogueTest, Selection) {
  installFolder("base");
  manager().refreshModels();

  // When the second argument equals the requested id, the call does nothing: it returns false,
  // stores no selection and sends no notice.
  EXPECT_FALSE(manager().selectModel("base", std::string("base")));
  EXPECT_EQ(modelDidChange_, 0);
  EXPECT_EQ(selected(), "<unset>");

  EXPECT_TRUE(manager().selectModel("base"));
  EXPECT_EQ(selected(), "base");
  EXPECT_EQ(modelDidChange_, 1);

  EXPECT_FALSE(manager().selectModel("medium")) << "not on disk";
  EXPECT_FALSE(manager().selectModel("nothing"));
  EXPECT_TRUE(manager().selectModel("voxtral")) << "selectable before its download";
  EXPECT_TRUE(manager().selectModel("none"));
  EXPECT_EQ(selected(), "none");
  // One notice each for base, voxtral and none; the two refused ids add nothing.
  EXPECT_EQ(modelDidChange_, 3);
}

TEST_F(ModelCatalogueTest, LoadStateNotifiesOnlyOnChange) {
  int changes = 0;
  auto c = manager().loadStateChanged.connect([&] { ++changes; });
  // The manager starts out neither loading nor ready, so this sets what is already there. Of the
  // next three calls the repeated one is silent as well, which leaves two changes.
  manager().setLoadState(false, false);
  EXPECT_EQ(changes, 0);
  manager().setLoadState(true, false);
  manager().setLoadState(true, false);
  manager().setLoadState(false, true);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(manager().isModelReady());
  EXPECT_FALSE(manager().isModelLoading());
  // The handler refers to a local counter, so it is detached before that counter goes out of
  // scope.
  c.disconnect();
}

TEST_F(ModelCatalogueTest, Deletion) {
  installFolder("tiny");
  installFolder("medium");
  // A second file makes the folder more than a lone config, so deletion has to remove everything
  // in it.
  test::writeFile(whisperModels() / "medium" / "weights.npz", std::string(1000, 'x'));
  manager().refreshModels();
  // Written straight to the settings, bypassing selectModel, so no notice is counted yet and the
  // single one seen later comes from the deletion.
  settings_.setString(common::keys::selectedModel, "medium");

  try {
    // voxtral and none are refused even though medium is the selected model.
    manager().deleteModel("voxtral");
    FAIL() << "deleting voxtral must fail";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "Cannot delete the currently active model. Please select a different model first.");
  }
  EXPECT_THROW(manager().deleteModel("none"), ModelError);

  // Deleting the selected model is allowed and moves the selection to none, with one notice.
  manager().deleteModel("medium");
  EXPECT_FALSE(fs::exists(whisperModels() / "medium"));
  EXPECT_EQ(selected(), "none");
  EXPECT_EQ(modelDidChange_, 1);
  EXPECT_FALSE(find("medium")->isDownloaded);

  manager().deleteModel("tiny");
  EXPECT_EQ(modelDidChange_, 1) << "tiny was not selected";
  try {
    // The folder is gone by now, so the same id that worked a moment ago is reported as not found.
    manager().deleteModel("tiny");
    FAIL() << "a second deletion must fail";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "Model 'tiny' not found or already deleted.");
  }
}

TEST_F(ModelCatalogueTest, ErrorDescriptions) {
  EXPECT_STREQ(ModelError::downloadTimeout("small").what(), "Download timed out for model 'small'.");
  EXPECT_STREQ(ModelError::invalidModelFolder().what(),
               "Invalid model folder. The folder must contain a config.json file.");
  // The percentage is cut, not rounded: 99.9 shows as 99%, so 100% appears only at the very end.
  EXPECT_EQ(downloadingStatus("Whisper Base", 0.999), "Downloading Whisper Base... 99%");
  EXPECT_EQ(downloadingStatus("Whisper Base", 1.0), "Downloading Whisper Base... 100%");
  EXPECT_EQ(downloadingStatus("Whisper Base", 0.427), "Downloading Whisper Base... 42%");
  EXPECT_EQ(downloadPhaseFromRawValue("finished"), ModelDownloadState::Phase::finished);
  EXPECT_EQ(downloadPhaseFromRawValue("Finished"), std::nullopt);
}

}  // namespace
}  // namespace mirel::transcription
