// The Models tab, the add-custom-model sheet and the licence viewer without
// QML, over the real catalogue, settings store and a loopback model hub.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <regex>

#include "common/constants.h"
#include "common/model_licenses.h"
#include "settings_fixture.h"
#include "support_hub/fake_hub.h"
#include "ui/settings/add_custom_model_sheet_model.h"
#include "ui/settings/license_viewer_model.h"
#include "ui/settings/model_list_model.h"
#include "ui/settings/models_tab_model.h"

namespace mirel::ui::settings::test {
namespace {

namespace fs = std::filesystem;
namespace Constants = common::Constants;
namespace keys = common::keys;
using transcription::CustomModelDefinition;

// Answers each request with the folder the test names (or a cancel).
class ScriptedFolderChooser : public FolderChooser {
 public:
  // Parks the request instead of answering it, so a test decides when the answer comes. A second
  // request replaces one that is still waiting, and the parent window is ignored.
  void chooseFolder(const QString& title, QWindow*, Done done) override {
    titles.push_back(title);
    pending = std::move(done);
  }
  // Needs a waiting request and uses it up. The exchange empties pending before the callback runs,
  // so a callback that asks for another folder would not have its new request wiped.
  void answer(std::optional<QString> folder) { std::exchange(pending, nullptr)(std::move(folder)); }
  std::vector<QString> titles;
  Done pending;
};

// Works in two phases: the constructor fills the hub, the test then prepares files and settings,
// and open() builds the catalogue and window over them. Until open() has run, window and tab are
// null, though the inherited models can already be used to save a custom list.
class ModelsTab : public SettingsFixture {
 protected:
  ModelsTab() {
    // Each downloadable model gets two repositories, one with weights and one with tokenizer
    // files. The weights are large enough, at 200000 and 100000 bytes, to give a download
    // something to report.
    hub.addRepo("mlx-community/whisper-base-mlx",
                {{"config.json", R"({"n_vocab": 51865})"}, {"weights.safetensors", std::string(200000, 'w')}});
    hub.addRepo("openai/whisper-base", {{"tokenizer.json", "{}"}, {"vocab.json", "{}"}, {"merges.txt", "#"}});
    hub.addRepo("mlx-community/whisper-tiny-mlx",
                {{"config.json", R"({"n_vocab": 51865})"}, {"weights.safetensors", std::string(100000, 't')}});
    hub.addRepo("openai/whisper-tiny", {{"tokenizer.json", "{}"}, {"vocab.json", "{}"}, {"merges.txt", "#"}});
    // The callback holds this, so the token is kept for the destructor.
    modelDidChange = bus.addObserver(Constants::modelDidChange, [this](const base::Event&) { ++modelChanges; });
  }
  // The bus belongs to the base fixture and outlives this class's members. Left registered, the
  // observer could count into a modelChanges that is gone.
  ~ModelsTab() override { bus.removeObserver(modelDidChange); }

  // A catalogue made now, so its hub client reads the fake hub's address.
  void open(std::function<base::Uuid()> uuids = {}) {
    {
      transcription::ModelManager::Dependencies m;
      m.mainQueue = queue.get();
      // Catalogue and window share this bus, store and queue, which is how a change made through
      // one can reach the other and the test's own observers.
      m.eventBus = &bus;
      m.settings = &store;
      m.taskPool = &pool;
      // Without a generator from the test, the catalogue keeps its default one.
      if (uuids) m.newUuid = std::move(uuids);
      // Replaces the inherited catalogue, so custom models saved through the earlier one come back
      // only by way of the stored list.
      models = std::make_unique<transcription::ModelManager>(std::move(m));
    }
    // Must follow the new catalogue, because the window is handed a plain pointer to it.
    window = makeWindowWith(chooser);
    window->settingsOnAppear();
    tab = window->models();
  }
  // Everything but the folder chooser is borrowed from the base fixture. The window member sits in
  // this derived class, so it is destroyed before the parts it points to.
  std::unique_ptr<SettingsViewModel> makeWindowWith(std::shared_ptr<FolderChooser> folders) {
    SettingsViewModel::Dependencies d;
    d.settings = &store;
    d.bus = &bus;
    d.queue = queue.get();
    d.pool = &pool;
    d.audioSourceManager = sources.get();
    d.modelManager = models.get();
    d.diarization = diarization;
    d.accessibilityProbe = accessibilityProbe;
    d.screenRecordingProbe = screenRecordingProbe;
    d.folderChooser = std::move(folders);
    return std::make_unique<SettingsViewModel>(std::move(d));
  }
  fs::path whisperFolder(const std::string& id) const {
    return home.dataHome() / "Mirel/models/mlx-community/whisper" / id;
  }
  // A config.json alone makes the catalogue count a model as downloaded, so no weights are needed
  // for the selection and deletion tests.
  void install(const std::string& id) { mirel::test::writeFile(whisperFolder(id) / "config.json", "{}"); }
  // The folder lies outside the application's data and has a space in its path. Without a config
  // it is one the sheet has to refuse.
  fs::path localModel(const std::string& name, bool withConfig = true) {
    const fs::path folder = home.root() / "own models" / name;
    fs::create_directories(folder);
    if (withConfig) mirel::test::writeFile(folder / "config.json", "{}");
    return folder;
  }
  // Looks a row up by id, so tests don't depend on row order. An unknown id gives an invalid
  // QVariant, whose toBool() is false just like that of a row that is present but not set.
  QVariant role(ModelListFilter* list, const QString& id, ModelListModel::Role r) const {
    for (int row = 0; row < list->rowCount(); ++row) {
      const QModelIndex at = list->index(row, 0);
      if (list->data(at, ModelListModel::IdRole).toString() == id) return list->data(at, r);
    }
    return {};
  }
  // The placeholder keeps a key that was never written apart from one holding an empty string.
  std::string selected() const { return store.string(keys::selectedModel).value_or("<unset>"); }
  fs::path customModelsFile() const { return home.dataHome() / "Mirel/custom_models.json"; }

  mirel::test::FakeHub hub;
  // Reads hub.url() while being initialised, so hub has to be declared before it.
  mirel::test::ScopedEnv endpoint{"HF_ENDPOINT", hub.url()};
  std::shared_ptr<ScriptedFolderChooser> chooser = std::make_shared<ScriptedFolderChooser>();
  std::unique_ptr<SettingsViewModel> window;
  // Borrowed from window, and valid only as long as window is.
  ModelsTabModel* tab = nullptr;
  base::ObserverToken modelDidChange;
  int modelChanges = 0;
};

// ---- rows ----

TEST(ModelRowText, PercentCutTowardZeroAndTrashOnlyWhereTheCatalogueDeletes) {
  struct Case {
    double progress;
    const char* text;
  };
  // The fraction is cut, not rounded: 0.427 is 42.7 percent and reads 42%, and 0.999 reads 99%,
  // where rounding would announce 100% before the download is done.
  for (const Case& c : {Case{0, "0%"}, Case{0.427, "42%"}, Case{0.999, "99%"}, Case{1.0, "100%"}}) {
    EXPECT_EQ(ModelListModel::progressText(c.progress).toStdString(), c.text) << c.progress;
  }
  using transcription::TranscriptionEngineType;
  EXPECT_TRUE(ModelListModel::showsTrash(TranscriptionEngineType::whisper));
  EXPECT_FALSE(ModelListModel::showsTrash(TranscriptionEngineType::none));
  EXPECT_FALSE(ModelListModel::showsTrash(TranscriptionEngineType::voxtral));
}

TEST_F(ModelsTab, TwelveBuiltInRowsAndOnlyLowerCaseCustomIdsListAsCustom) {
  install("small");
  // Written as a user's older file might hold them: the prefix test is case-sensitive.
  models->saveCustomModels({{"Custom-x", "Capital", "org/a", "v", "~1GB", std::nullopt},
                            {"custom-0123abcd", "Mine", "org/b", "v", "Unknown", std::nullopt}});
  // Opened after the files and the custom list are in place, so the rows show what was found on
  // disk.
  open();
  const QStringList builtIn = tab->builtInModels()->ids();
  // Twelve catalogue rows plus Custom-x make 13. Its capital C fails the prefix test, so it lands
  // at the end of this list instead of among the custom ones.
  EXPECT_EQ(builtIn.size(), 13);
  EXPECT_EQ(builtIn.mid(0, 4), (QStringList{"none", "voxtral", "tiny", "base"}));
  EXPECT_EQ(builtIn.last(), "Custom-x");
  EXPECT_EQ(tab->customModels()->ids(), QStringList{"custom-0123abcd"});
  // Checked by name, since the count alone would not tell which id had slipped in.
  EXPECT_FALSE(builtIn.contains("embedding-gemma"));

  auto* list = tab->builtInModels();
  EXPECT_EQ(role(list, "small", ModelListModel::IsDownloadedRole), true);
  EXPECT_EQ(role(list, "base", ModelListModel::IsDownloadedRole), false);
  EXPECT_EQ(role(list, "none", ModelListModel::ShowsTrashRole), false);
  EXPECT_EQ(role(list, "voxtral", ModelListModel::ShowsTrashRole), false);
  EXPECT_EQ(role(list, "small", ModelListModel::ShowsTrashRole), true);
  // This model has no files on disk and still shows the trash button: the button depends on the
  // engine type, not on the download state.
  EXPECT_EQ(role(tab->customModels(), "custom-0123abcd", ModelListModel::ShowsTrashRole), true);
  EXPECT_EQ(role(tab->customModels(), "custom-0123abcd", ModelListModel::DescriptionRole), "org/b");
  EXPECT_EQ(role(list, "voxtral", ModelListModel::EngineTypeRole), "voxtral");
}

TEST_F(ModelsTab, SelectingTakesOnlyDownloadedModelsAndTheActiveRowChangesNothing) {
  install("small");
  store.setString(keys::selectedModel, "none");
  open();
  std::vector<std::string> writes;
  // Collects the key of each write the store reports, because a refused selection must be silent
  // and the final value alone would not show that.
  const auto watch = store.addObserver([&](const std::string& key) { writes.push_back(key); });

  tab->selectModelAction("base");  // not downloaded
  EXPECT_EQ(selected(), "none");
  EXPECT_TRUE(writes.empty());
  // Selecting the active model again must neither write the setting nor send modelDidChange, which
  // would announce a change that did not happen.
  tab->selectModelAction("none");  // already active
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(modelChanges, 0);

  tab->selectModelAction("small");
  EXPECT_EQ(selected(), "small");
  EXPECT_EQ(modelChanges, 1);
  // Setting and event are checked straight after the call. The rows are read only once work
  // waiting on the main queue has run.
  queue->runPending();
  EXPECT_EQ(role(tab->builtInModels(), "small", ModelListModel::IsSelectedRole), true);
  EXPECT_EQ(role(tab->builtInModels(), "none", ModelListModel::IsSelectedRole), false);
  // The callback refers to the local writes, while the store lives on after the test body, so it
  // has to be removed here.
  store.removeObserver(watch);
}

// ---- downloads ----

TEST_F(ModelsTab, ADownloadGoesFromTheButtonThroughTheBarToSelect) {
  store.setString(keys::selectedModel, "none");
  open();
  auto* list = tab->builtInModels();
  std::vector<double> seen;
  QObject::connect(list, &QAbstractItemModel::dataChanged, [&] {
    // The signal also fires for other rows, tiny among them, so progress is recorded only while
    // base itself is downloading.
    if (role(list, "base", ModelListModel::IsDownloadingRole).toBool()) {
      seen.push_back(role(list, "base", ModelListModel::DownloadProgressRole).toDouble());
    }
  });
  tab->downloadModelTask("base");
  tab->downloadModelTask("tiny");
  // Both rows show their bars at once.
  EXPECT_TRUE(role(list, "base", ModelListModel::IsDownloadingRole).toBool());
  // Nothing has run the queue or waited since the two calls, so the downloading state has to be
  // set within downloadModelTask itself.
  EXPECT_TRUE(role(list, "tiny", ModelListModel::IsDownloadingRole).toBool());
  // Downloaded and downloading are separate roles and need not change at the same moment, so the
  // wait asks for both to settle on both rows. On a timeout the window's error text says why.
  ASSERT_TRUE(waitFor([&] {
    return role(list, "base", ModelListModel::IsDownloadedRole).toBool() &&
           !role(list, "base", ModelListModel::IsDownloadingRole).toBool() &&
           role(list, "tiny", ModelListModel::IsDownloadedRole).toBool() &&
           !role(list, "tiny", ModelListModel::IsDownloadingRole).toBool();
  })) << window->errorMessage().toStdString();
  ASSERT_FALSE(seen.empty());
  // Equal neighbours are accepted, since a row can be announced again with unchanged progress. A
  // step backwards fails, such as a bar starting over at 0 for a second repository.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(fs::exists(whisperFolder("base") / "config.json"));
  // Finishing a download must not select the model; that stays the user's choice.
  EXPECT_FALSE(role(list, "base", ModelListModel::IsSelectedRole).toBool());
  EXPECT_FALSE(window->showError());
}

TEST_F(ModelsTab, AFailedDownloadShowsTheHubsReasonInTheAlert) {
  // Only the weights repository refuses; the tokenizer repository for the same model still
  // answers.
  hub.setRepoStatus("mlx-community/whisper-base-mlx", 401);
  open();
  tab->downloadModelTask("base");
  ASSERT_TRUE(waitFor([&] { return window->errorAlertShown(); }));
  const std::string message = window->errorMessage().toStdString();
  // A reverse search limited to position 0 can match only at the start, so this is a prefix test.
  // The rest of the message is left to the hub's reason.
  EXPECT_EQ(message.rfind("Failed to download Whisper Base: ", 0), 0u) << message;
  EXPECT_NE(message.find("authorisation"), std::string::npos) << message;
  // Waited for separately, as the alert may appear before the row drops its bar.
  EXPECT_TRUE(waitFor([&] { return !role(tab->builtInModels(), "base", ModelListModel::IsDownloadingRole).toBool(); }));
  EXPECT_FALSE(role(tab->builtInModels(), "base", ModelListModel::IsDownloadedRole).toBool());
}

// ---- deletion ----

TEST_F(ModelsTab, TheTrashButtonAsksFirstAndCancelKeepsTheFiles) {
  install("small");
  store.setString(keys::selectedModel, "none");
  open();
  // The request only raises the question and remembers the model; the files go when
  // confirmDeleteModel is called.
  tab->requestDeleteModel("small");
  EXPECT_TRUE(tab->showDeleteModelConfirmation());
  // The model is not the active one, so the message says nothing about what transcription switches
  // to.
  EXPECT_EQ(tab->deleteConfirmationMessage().toStdString(),
            "This will delete the downloaded files of Whisper Small. You can download it again later.");
  EXPECT_TRUE(fs::exists(whisperFolder("small")));
  tab->cancelDeleteModel();
  EXPECT_FALSE(tab->showDeleteModelConfirmation());
  EXPECT_TRUE(fs::exists(whisperFolder("small") / "config.json"));

  tab->requestDeleteModel("small");
  tab->confirmDeleteModel();
  // The whole model folder must go, not just its config.json.
  EXPECT_FALSE(fs::exists(whisperFolder("small")));
  EXPECT_EQ(role(tab->builtInModels(), "small", ModelListModel::IsDownloadedRole), false);
  EXPECT_EQ(selected(), "none");
  // Deleting a model that is not in use leaves the selection alone and therefore sends no
  // modelDidChange.
  EXPECT_EQ(modelChanges, 0);
  EXPECT_FALSE(window->showError());

  // No confirmation for the rows without a trash button.
  for (const char* id : {"none", "voxtral", "no-such-model"}) {
    // The request itself refuses these ids, so a call that does not come from a trash button
    // cannot raise the question either. The last id is not in the catalogue at all.
    tab->requestDeleteModel(id);
    EXPECT_FALSE(tab->showDeleteModelConfirmation()) << id;
  }
}

TEST_F(ModelsTab, DeletingTheActiveModelNamesTheOneThatTakesOver) {
  install("base");
  store.setString(keys::selectedModel, "base");
  open();
  tab->requestDeleteModel("base");
  // The message has to name the successor before anything is deleted. With base the only installed
  // model, that is None.
  EXPECT_EQ(tab->deleteConfirmationMessage().toStdString(),
            "This will delete the downloaded files of Whisper Base. You can download it again later. "
            "Transcription will switch to None.");
  tab->confirmDeleteModel();
  EXPECT_FALSE(fs::exists(whisperFolder("base")));
  EXPECT_EQ(selected(), "none");
  // Deleting and switching over together count as one change, so listeners are told once.
  EXPECT_EQ(modelChanges, 1);
  queue->runPending();
  EXPECT_EQ(role(tab->builtInModels(), "none", ModelListModel::IsSelectedRole), true);
}

TEST_F(ModelsTab, ALocalFolderModelLeavesTheListAndItsFolderStays) {
  const fs::path folder = localModel("mine");
  open();
  // Added after the window is open, so the custom list has to pick the new row up from the
  // catalogue.
  models->addCustomModel("Mine", folder.string());
  // value(0) gives an empty string for an empty list, where indexing would be out of range, so the
  // next check can report the failure.
  const QString id = tab->customModels()->ids().value(0);
  ASSERT_FALSE(id.isEmpty());
  tab->requestDeleteModel(id);
  EXPECT_EQ(tab->deleteConfirmationMessage().toStdString(), "This will remove Mine from the list. Its folder is kept.");
  tab->confirmDeleteModel();
  EXPECT_EQ(tab->customModels()->rowCount(), 0);
  // The stored list is read back as well: a row removed only from the view would return at the
  // next start.
  EXPECT_TRUE(models->loadCustomModels().empty());
  EXPECT_TRUE(fs::exists(folder / "config.json"));
}

TEST_F(ModelsTab, AFailedDeleteGoesToTheAlert) {
  install("small");
  store.setString(keys::selectedModel, "none");
  open();
  fs::remove_all(whisperFolder("small"));  // gone behind the tab's back
  // Calls the deletion directly, past the confirmation, to reach the failure path. The alert joins
  // the display name, Whisper Small, with the catalogue's reason, which uses the id small.
  tab->deleteModelAction("small");
  EXPECT_TRUE(window->errorAlertShown());
  EXPECT_EQ(window->errorMessage().toStdString(),
            "Failed to delete Whisper Small: Model 'small' not found or already deleted.");
}

// ---- the add-custom-model sheet ----

TEST_F(ModelsTab, TheSheetEnablesAddOnlyWithWhatTheSourceNeeds) {
  open();
  tab->openAddCustomModelSheet();
  EXPECT_TRUE(window->property("showAddCustomModelSheet").toBool());
  auto* sheet = tab->addCustomModelSheet();
  ASSERT_NE(sheet, nullptr);
  struct Case {
    const char* source;
    const char* name;
    const char* repo;
    const char* variant;
    const char* path;
    bool enabled;
  };
  // A hub model needs a name, a repository and a variant; a local one needs a name and a path.
  // Blanks count as empty. /x is enough to enable the button, because whether the folder exists is
  // checked only on adding.
  const std::vector<Case> cases = {
      {"HuggingFace", "", "org/r", "v", "", false},
      {"HuggingFace", " \t ", "org/r", "v", "", false},
      {"HuggingFace", "M", "org/r", "", "", false},
      {"HuggingFace", "M", "", "v", "", false},
      {"HuggingFace", "M", "org/r", " ", "", false},
      {"HuggingFace", "M", "org/r", "v", "", true},
      {"Local Folder", "M", "", "", "", false},
      {"Local Folder", "M", "", "", "  ", false},
      {"Local Folder", "M", "", "", "/x", true},
      {"Local Folder", "", "", "", "/x", false},
  };
  // One sheet serves all cases, so each round sets every field; a value left from the round before
  // could otherwise decide the result.
  for (const auto& c : cases) {
    sheet->setModelSource(c.source);
    sheet->setDisplayName(c.name);
    sheet->setRepoId(c.repo);
    sheet->setVariant(c.variant);
    sheet->setLocalPath(c.path);
    EXPECT_EQ(sheet->canAddModel(), c.enabled) << c.source << " '" << c.name << "' '" << c.repo << "' '" << c.variant
                                               << "' '" << c.path << "'";
  }
  // Switching the source keeps the other source's fields.
  sheet->setModelSource("HuggingFace");
  sheet->setRepoId("org/kept");
  sheet->setModelSource("Local Folder");
  sheet->setLocalPath("/kept");
  sheet->setModelSource("HuggingFace");
  EXPECT_EQ(sheet->repoId(), "org/kept");
  EXPECT_EQ(sheet->localPath(), "/kept");
  // An unknown source is ignored and the current one stays.
  sheet->setModelSource("Elsewhere");
  EXPECT_EQ(sheet->modelSource(), "HuggingFace");
}

TEST_F(ModelsTab, AHubModelIsStoredTrimmedWithItsSizeRule) {
  open();
  struct Case {
    const char* size;
    const char* stored;
  };
  // The default depends on the text as typed, before trimming: an empty field is stored as
  // Unknown, while three spaces are not empty and are trimmed to an empty string.
  const std::vector<Case> cases = {{"", "Unknown"}, {"   ", ""}, {" Med ", "Med"}, {"~500MB", "~500MB"}};
  for (const auto& c : cases) {
    tab->openAddCustomModelSheet();
    auto* sheet = tab->addCustomModelSheet();
    // Each opening brings a new sheet model, so pointer and spy are taken afresh every round.
    QSignalSpy dismissed(sheet, &AddCustomModelSheetModel::dismissed);
    // The tab inside the name must survive; only the ends are trimmed.
    sheet->setDisplayName(" Medical\tWhisper ");
    sheet->setRepoId(" org/repo ");
    sheet->setVariant("large-v3 ");
    sheet->setSizeHint(c.size);
    EXPECT_TRUE(sheet->addCustomModel()) << sheet->errorMessage().toStdString();
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_FALSE(window->property("showAddCustomModelSheet").toBool());
    const auto list = models->loadCustomModels();
    ASSERT_FALSE(list.empty());
    // New definitions are appended, so the last one is the one just added.
    const CustomModelDefinition& d = list.back();
    EXPECT_TRUE(std::regex_match(d.id, std::regex("^custom-[0-9a-f]{8}$"))) << d.id;
    EXPECT_EQ(d.displayName, "Medical\tWhisper");
    EXPECT_EQ(d.repoId, "org/repo");
    EXPECT_EQ(d.variant, "large-v3");
    EXPECT_EQ(d.sizeHint, c.stored) << "typed '" << c.size << "'";
    EXPECT_FALSE(d.localPath);
  }
  // The same repository four times, four rows, none downloaded, nothing asked of the hub.
  EXPECT_EQ(tab->customModels()->rowCount(), 4);
  EXPECT_EQ(role(tab->customModels(), tab->customModels()->ids()[0], ModelListModel::IsDownloadedRole), false);
  EXPECT_EQ(role(tab->customModels(), tab->customModels()->ids()[0], ModelListModel::DescriptionRole), "org/repo");
  // Adding a model only records it. Whether the repository exists is not asked until something is
  // downloaded.
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelsTab, ACollidingIdIsDrawnAgain) {
  // An id is built from the first eight hex digits in lower case. The first two draws both give
  // custom-0123abcd, though one is written in capitals, and the third gives custom-89abcdef.
  std::vector<const char*> draws = {"0123ABCD-0000-4000-8000-000000000000", "0123abcd-1111-4000-8000-000000000000",
                                    "89abcdef-0000-4000-8000-000000000000"};
  std::size_t next = 0;
  // The index stops at the last draw, so one draw too many repeats it instead of running off the
  // end, while next goes on counting.
  open([&] { return *base::Uuid::parse(draws[std::min(next++, draws.size() - 1)]); });
  tab->openAddCustomModelSheet();
  auto* sheet = tab->addCustomModelSheet();
  sheet->setDisplayName("First");
  sheet->setRepoId("org/a");
  sheet->setVariant("v");
  ASSERT_TRUE(sheet->addCustomModel());
  tab->openAddCustomModelSheet();
  sheet = tab->addCustomModelSheet();
  sheet->setDisplayName("Second");
  sheet->setRepoId("org/a");
  sheet->setVariant("v");
  ASSERT_TRUE(sheet->addCustomModel()) << sheet->errorMessage().toStdString();
  const auto list = models->loadCustomModels();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "custom-0123abcd");
  EXPECT_EQ(list[1].id, "custom-89abcdef");
  // One draw for the first model and two for the second, whose first draw collided.
  EXPECT_EQ(next, 3u);
}

TEST_F(ModelsTab, UnsafeRepositoriesAndVariantsAreRefusedInlineAndNothingIsWritten) {
  // Gives the file known content, so that an unwanted rewrite can be noticed.
  models->saveCustomModels({{"custom-00000001", "Kept", "org/kept", "v", "Unknown", std::nullopt}});
  open();
  // Read after open(), so anything the opening itself writes is not mistaken for the sheet's
  // doing.
  const std::string before = mirel::test::readFile(customModelsFile());
  struct Case {
    const char* repo;
    const char* variant;
    const char* error;
  };
  // Repository and variant become parts of a folder path, so parent steps and absolute paths are
  // refused in both, and a repository may not have three segments.
  const std::vector<Case> cases = {
      {"../x", "v", "Invalid repository '../x'"},
      {"a/b/c", "v", "Invalid repository 'a/b/c'"},
      {"/etc", "v", "Invalid repository '/etc'"},
      {"org/r", "../sessions", "Invalid variant '../sessions'"},
      {"org/r", "/abs", "Invalid variant '/abs'"},
  };
  tab->openAddCustomModelSheet();
  auto* sheet = tab->addCustomModelSheet();
  QSignalSpy dismissed(sheet, &AddCustomModelSheetModel::dismissed);
  for (const auto& c : cases) {
    sheet->setDisplayName("Evil");
    sheet->setRepoId(c.repo);
    sheet->setVariant(c.variant);
    EXPECT_FALSE(sheet->addCustomModel()) << c.repo << " " << c.variant;
    EXPECT_EQ(sheet->errorMessage().toStdString().rfind(c.error, 0), 0u) << sheet->errorMessage().toStdString();
  }
  // A refusal keeps the sheet open, so the user can correct the fields and try again.
  EXPECT_EQ(dismissed.count(), 0);
  EXPECT_TRUE(window->property("showAddCustomModelSheet").toBool());
  EXPECT_EQ(mirel::test::readFile(customModelsFile()), before);
  EXPECT_EQ(tab->customModels()->rowCount(), 1);
}

TEST_F(ModelsTab, AListThatCannotBeSavedIsReportedInTheSheet) {
  open();
  // A file where the application data folder should be: nothing can be written under it.
  // (The fixture's session store made the folder already.)
  fs::remove_all(home.dataHome() / "Mirel");
  fs::create_directories(home.dataHome());
  mirel::test::writeFile(home.dataHome() / "Mirel", "not a folder");
  // Makes sure the obstacle is in place; otherwise the save could succeed and the test would say
  // nothing about failures.
  ASSERT_TRUE(fs::is_regular_file(home.dataHome() / "Mirel"));
  tab->openAddCustomModelSheet();
  auto* sheet = tab->addCustomModelSheet();
  sheet->setDisplayName("M");
  sheet->setRepoId("org/r");
  sheet->setVariant("v");
  EXPECT_FALSE(sheet->addCustomModel());
  EXPECT_EQ(sheet->errorMessage().toStdString().rfind("Failed to save custom models: ", 0), 0u)
      << sheet->errorMessage().toStdString();
  // A model that could not be saved must not stay in memory as a row that would be gone at the
  // next start.
  EXPECT_EQ(tab->customModels()->rowCount(), 0);
  EXPECT_TRUE(window->property("showAddCustomModelSheet").toBool());
}

TEST_F(ModelsTab, ALocalFolderNeedsAnAbsolutePathWithAConfigAndIsStoredResolved) {
  const fs::path empty = localModel("empty", false);
  const fs::path good = localModel("good");
  // Links to the good folder, to show that the stored path is the target's and not the link's.
  fs::create_symlink(good, home.root() / "link");
  open();
  tab->openAddCustomModelSheet();
  auto* sheet = tab->addCustomModelSheet();
  QSignalSpy dismissed(sheet, &AddCustomModelSheetModel::dismissed);
  sheet->setModelSource("Local Folder");
  sheet->setDisplayName("Local one");

  // The folder exists below the test's home directory, but a relative path is refused before that
  // could matter.
  sheet->setLocalPath("own models/good");
  EXPECT_FALSE(sheet->addCustomModel());
  EXPECT_EQ(sheet->errorMessage(), "Enter the full path of the model folder.");

  // The blanks must be trimmed first: with its leading space the path would not count as absolute,
  // and the other error would show.
  sheet->setLocalPath(QString::fromStdString(" " + empty.string() + "\t"));
  EXPECT_FALSE(sheet->addCustomModel());
  EXPECT_EQ(sheet->errorMessage(), "Invalid model folder. The folder must contain a config.json file.");
  EXPECT_EQ(dismissed.count(), 0);

  sheet->setLocalPath(QString::fromStdString((home.root() / "link").string() + " "));
  EXPECT_TRUE(sheet->addCustomModel());
  // The message left by the two refused attempts has to be cleared by the successful one.
  EXPECT_TRUE(sheet->errorMessage().isEmpty());
  EXPECT_EQ(dismissed.count(), 1);
  const auto list = models->loadCustomModels();
  ASSERT_EQ(list.size(), 1u);
  // Storing the resolved path means that a link changed later does not turn the entry into a
  // different model.
  EXPECT_EQ(list[0].localPath, fs::canonical(good).string());
  auto* custom = tab->customModels();
  ASSERT_EQ(custom->rowCount(), 1);
  const QString id = custom->ids()[0];
  EXPECT_EQ(role(custom, id, ModelListModel::NameRole), "Local one");
  EXPECT_EQ(role(custom, id, ModelListModel::DescriptionRole), "Local model");
  EXPECT_EQ(role(custom, id, ModelListModel::SizeHintRole), "Local");
  // The files are already there, so a local model counts as downloaded without any download.
  EXPECT_EQ(role(custom, id, ModelListModel::IsDownloadedRole), true);
  EXPECT_EQ(role(custom, id, ModelListModel::IsSelectedRole), false);
}

TEST_F(ModelsTab, BrowseFillsThePathAndAnEmptyNameOnly) {
  open();
  tab->openAddCustomModelSheet();
  auto* sheet = tab->addCustomModelSheet();
  sheet->browseModelFolder();
  ASSERT_TRUE(chooser->pending);
  chooser->answer(QStringLiteral("/data/models/whisper-medical"));
  EXPECT_EQ(sheet->localPath(), "/data/models/whisper-medical");
  // The empty name is filled with the last part of the chosen path. The folder does not exist
  // here, so browsing alone does not check it.
  EXPECT_EQ(sheet->displayName(), "whisper-medical");

  sheet->setDisplayName("Typed");
  sheet->browseModelFolder();
  chooser->answer(QStringLiteral("/data/other"));
  EXPECT_EQ(sheet->localPath(), "/data/other");
  EXPECT_EQ(sheet->displayName(), "Typed");

  sheet->browseModelFolder();
  // A cancel leaves the path as the earlier answer set it.
  chooser->answer(std::nullopt);  // cancelled
  EXPECT_EQ(sheet->localPath(), "/data/other");
  EXPECT_NE(chooser->titles.front().indexOf("config.json"), -1);

  // An answer that comes after the sheet is gone lands nowhere.
  sheet->browseModelFolder();
  // Makes the tab move on to a new sheet, so the old one can be destroyed while the chooser still
  // holds its callback.
  tab->openAddCustomModelSheet();
  delete sheet;
  // The callback must notice that its sheet has been destroyed. The test passes by not crashing.
  chooser->answer(QStringLiteral("/late"));
}

TEST(SheetTrimming, SpacesAndTabsGoLineBreaksStay) {
  struct Case {
    QString in, out;
  };
  // Unicode blanks are trimmed like plain ones: the third case has a no-break, an em and an
  // ideographic space around the x. Line breaks stay even at the ends.
  const std::vector<Case> cases = {{" a ", "a"},
                                   {"\ta b\t", "a b"},
                                   {QString::fromUtf8("\u00a0\u2003x\u3000"), "x"},
                                   {"\nx\n", "\nx\n"},
                                   {"   ", ""}};
  for (const auto& c : cases) EXPECT_EQ(AddCustomModelSheetModel::trimmed(c.in), c.out) << c.in.toStdString();
}

// ---- the licence viewer ----

class LicenseViewer : public ::testing::Test {
 protected:
  // The override is shared by the whole process. Resetting it in the destructor covers a failed
  // test too, and happens before dir is destroyed.
  ~LicenseViewer() override { common::ModelLicenses::setLicenseDirectoryOverride(std::nullopt); }
  mirel::test::TempDir dir;
};

TEST_F(LicenseViewer, StartsOnWhisperAndFollowsTheEntryOnlyWhenItChanges) {
  LicenseViewerModel viewer;
  EXPECT_EQ(viewer.selection(), "whisper");
  EXPECT_EQ(viewer.document(), "Whisper-NOTICE.txt");
  EXPECT_EQ(viewer.documentText().toStdString(),
            mirel::test::readFile(common::ModelLicenses::licenseDirectory() / "Whisper-NOTICE.txt"));
  EXPECT_EQ(viewer.entries().size(), 8);

  viewer.setSelection("diarization");
  EXPECT_EQ(viewer.selectedEntryMap()["name"], "Speaker Diarization");
  EXPECT_EQ(viewer.document(), "Diarization-NOTICE.txt");
  // A change of entry starts at its first document, whichever was open before.
  EXPECT_EQ(viewer.documentIndex(), 0);

  viewer.setSelection("whisper");
  viewer.setDocument("Whisper-MIT.txt");
  // Selecting the current entry again must not throw the reader back to the first document.
  viewer.setSelection("whisper");  // the row already selected
  EXPECT_EQ(viewer.document(), "Whisper-MIT.txt");
  EXPECT_EQ(viewer.documentIndex(), 1);

  // Names outside the selected entry's list are not taken.
  for (const char* name : {"../settings.json", "Notice", "Whisper-NOTICE.txt/../../x"}) {
    // A document is accepted only by exact match with the selected entry's list. Notice is a real
    // document but belongs to another entry, and the third name merely begins with a listed one.
    viewer.setDocument(name);
    EXPECT_EQ(viewer.document(), "Whisper-MIT.txt") << name;
  }
  viewer.setSelection("no-such-entry");
  EXPECT_EQ(viewer.selection(), "whisper");

  viewer.setSelection("llama");
  EXPECT_EQ(viewer.document(), "Notice");
  EXPECT_EQ(viewer.documents().size(), 5);
  EXPECT_EQ(viewer.documentText().toStdString(),
            mirel::test::readFile(common::ModelLicenses::licenseDirectory() / "Notice"));
}

TEST_F(LicenseViewer, MissingOrUndecodableDocumentsShowTheFallbackWhileTheEntriesStay) {
  const std::string fallback = "License document unavailable. Please reinstall Mirel.";
  // A fixture folder: one good document, one not UTF-8, the rest missing.
  mirel::test::writeFile(dir.path() / "Whisper-NOTICE.txt", "notice \xc3\xa9");
  // A lone \xe9 is é in Latin-1 but an unfinished sequence in UTF-8, so the file exists and still
  // cannot be decoded.
  mirel::test::writeFile(dir.path() / "Whisper-MIT.txt", "MIT \xe9");
  // Set before the viewer is made, so that its first document already comes from this folder.
  common::ModelLicenses::setLicenseDirectoryOverride(dir.path());
  LicenseViewerModel viewer;
  EXPECT_EQ(viewer.documentText(), QString::fromUtf8("notice \xc3\xa9"));
  viewer.setDocument("Whisper-MIT.txt");
  // The fallback replaces the whole text; the readable part before the bad byte is not shown.
  EXPECT_EQ(viewer.documentText().toStdString(), fallback);
  viewer.setDocument("Argmax-MIT.txt");
  EXPECT_EQ(viewer.documentText().toStdString(), fallback);

  // Now the folder itself is missing, and the change is made under a viewer that is already in
  // use.
  common::ModelLicenses::setLicenseDirectoryOverride(dir.path() / "gone");
  for (const auto& entry : common::ModelLicenses::entries()) {
    viewer.setSelection(QString::fromStdString(entry.id));
    // The attribution comes from the entry table, not from the files, so it is still shown when no
    // document can be read.
    EXPECT_EQ(viewer.selectedEntryMap()["attribution"].toString().toStdString(), entry.attribution);
    for (const auto& document : entry.documents) {
      viewer.setDocument(QString::fromStdString(document));
      EXPECT_EQ(viewer.documentText().toStdString(), fallback) << document;
    }
  }
}

}  // namespace
}  // namespace mirel::ui::settings::test
