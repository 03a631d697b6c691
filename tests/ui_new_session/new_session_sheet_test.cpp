// The new-session sheet's form, file choice and drops, and both creation
// roads, over the real store, import, drop folder and pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "sheet_fixture.h"
#include "session/session_store.h"
#include "transcription/model_manager.h"
#include "ui/popover/model_catalogue.h"

namespace mirel::ui::popover {
namespace {

using test::SheetFixture;
namespace fs = std::filesystem;
using Mode = NewSessionSheetModel::CreationMode;

// ---------------------------------------------------------------- form

TEST(NewSessionForm, WordsDurationsAndSizes) {
  struct Words {
    const char* text;
    int count;
  };
  for (const auto& [text, count] : {Words{"a  b\nc", 3}, Words{"  \n", 0}, Words{"a\u3000b", 2}, Words{"", 0},
                                    Words{"one", 1}, Words{"tab\tseparated\r\nwords ", 3}})
    EXPECT_EQ(NewSessionSheetModel::wordCountOf(text), count) << text;

  // Seconds are cut off, not rounded, so 59.9 stays "0:59". The hour field appears from 3600 on,
  // and minutes are then padded: 3725 = 1 * 3600 + 2 * 60 + 5 gives "1:02:05". NaN, infinity and
  // negative values fall back to "0:00".
  struct Duration {
    double seconds;
    const char* text;
  };
  for (const auto& [seconds, text] :
       {Duration{59.9, "0:59"}, Duration{3599, "59:59"}, Duration{3600, "1:00:00"}, Duration{3725, "1:02:05"},
        Duration{std::nan(""), "0:00"}, Duration{-1, "0:00"}, Duration{std::numeric_limits<double>::infinity(), "0:00"},
        Duration{0, "0:00"}, Duration{3.0, "0:03"}})
    EXPECT_EQ(NewSessionSheetModel::formatDuration(seconds).toStdString(), text) << seconds;

  // Units are decimal, not powers of 1024: 1'500'000 / 1'000'000 gives "1.5 MB". Trailing zeros go
  // ("2 MB"), kilobytes come out whole (96'044 gives "96 KB"), and an empty file still reads "0
  // KB".
  struct Size {
    std::int64_t bytes;
    const char* text;
  };
  for (const auto& [bytes, text] : {Size{1'500'000, "1.5 MB"}, Size{2'000'000, "2 MB"}, Size{96'044, "96 KB"},
                                    Size{3'250'000'000, "3.25 GB"}, Size{0, "0 KB"}})
    EXPECT_EQ(NewSessionSheetModel::formatByteCount(bytes).toStdString(), text) << bytes;
}

TEST_F(SheetFixture, CanCreateFollowsModeTextAndFile) {
  // This reader answers only when the test calls release(), which keeps the loading state open
  // long enough to check it.
  held = std::make_unique<test::HeldDurationReader>();
  auto& s = open();
  EXPECT_EQ(s.mode(), Mode::text);
  EXPECT_FALSE(s.canCreate());
  // White space alone is no content: the counter stays at 0 and Create stays off, while a single
  // letter is enough to turn it on.
  s.setContent("  ");
  EXPECT_FALSE(s.canCreate());
  EXPECT_EQ(s.wordCountText(), "0 words");
  s.setContent("x");
  EXPECT_TRUE(s.canCreate());
  EXPECT_EQ(s.wordCountText(), "1 words");

  s.setMode(Mode::audio);
  EXPECT_FALSE(s.canCreate()) << "audio without a file";
  // With false, choose() comes back while the duration is still pending. The test has to stop
  // there, because the held reader is released only further down.
  choose(file("talk.wav"), false);
  ASSERT_TRUE(held->waitStarted(file("talk.wav")));
  pump([&] { return s.hasAudioFile(); });
  EXPECT_TRUE(s.isLoadingAudioInfo());
  EXPECT_FALSE(s.canCreate()) << "while the duration is read";
  // A file alone does not enable Create in audio mode; the duration read must have ended as well.
  // The 3.0 s checked below is what the held reader gives when release() gets no value.
  held->release(file("talk.wav"));
  ASSERT_TRUE(pump([&] { return !s.isLoadingAudioInfo(); }));
  EXPECT_TRUE(s.canCreate());
  EXPECT_TRUE(printedLine("[NewSessionSheet] Audio info loaded: 3.0s"));
  EXPECT_EQ(s.audioDurationText(), "0:03");
}

TEST_F(SheetFixture, SwitchingModesKeepsEverything) {
  auto& s = open();
  s.setTitle("Plan");
  s.setContent("some words here");
  // Summary is switched off and title left on, so the checks at the end would notice both a reset
  // to the defaults and one toggle overwriting the other.
  s.setAutoGenerateSummary(false);
  s.setSummaryPromptRefinement("Bullet points");
  // After choose() the sheet is in audio mode, although the test makes no setMode() call before
  // checking it.
  choose(file("talk.wav"));
  EXPECT_EQ(s.mode(), Mode::audio);
  s.setSelectedModelId("base");
  EXPECT_EQ(s.sheetHeight(), 520);
  s.setMode(Mode::text);
  EXPECT_EQ(s.sheetHeight(), 530);
  // One more round trip, so that values lost on entering or on leaving audio mode would both show
  // up below. The file and the model must survive although the sheet ends in text mode.
  s.setMode(Mode::audio);
  s.setMode(Mode::text);
  EXPECT_EQ(s.title(), "Plan");
  EXPECT_EQ(s.content(), "some words here");
  EXPECT_FALSE(s.autoGenerateSummary());
  EXPECT_TRUE(s.autoGenerateTitle());
  EXPECT_EQ(s.summaryPromptRefinement(), "Bullet points");
  EXPECT_EQ(s.selectedAudioFile(), file("talk.wav"));
  EXPECT_EQ(s.selectedModelId(), "base");
}

TEST_F(SheetFixture, AiPartByMode) {
  struct Case {
    bool llm;
    Mode mode;
    const char* model;
    const char* part;
  };
  // With AI off the notice shows in both modes, even with a model picked. With AI on, text mode
  // has the options at once, but audio mode has them only with a model: "" gives no part, "base"
  // gives "options".
  for (const auto& c : {Case{false, Mode::text, "", "notice"}, Case{false, Mode::audio, "base", "notice"},
                        Case{true, Mode::text, "", "options"}, Case{true, Mode::audio, "", ""},
                        Case{true, Mode::audio, "base", "options"}}) {
    // The setting is written before the sheet opens, and each row gets a sheet of its own, so no
    // row depends on an open sheet noticing a changed setting or on the model id left by the row
    // before.
    settings->setBool("llmEnabled", c.llm);
    sheet.reset();
    auto& s = open();
    s.setMode(c.mode);
    s.setSelectedModelId(c.model);
    EXPECT_EQ(s.aiPart().toStdString(), c.part) << c.llm << " " << int(c.mode) << " " << c.model;
  }
  // The notice's button asks for the AI tab.
  int opened = 0;
  opener.setHook([&] { ++opened; });
  settings->setBool("llmEnabled", false);
  sheet.reset();
  open().openAISettings();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(opener.pendingTab(), std::optional<std::string>("ai"));
}

TEST_F(SheetFixture, TitleToggleAndWordHint) {
  auto& s = open();
  // A blank title counts as no title, so a generated one is still possible and the toggle stays
  // usable. A typed title disables the toggle without changing its value, so clearing the title
  // later would find the earlier choice intact.
  s.setTitle("  ");
  EXPECT_TRUE(s.titleToggleEnabled());
  s.setTitle("x");
  EXPECT_FALSE(s.titleToggleEnabled());
  EXPECT_TRUE(s.autoGenerateTitle()) << "the value stays";
  // The limit is exactly 50 words: 49 shows the hint, 50 does not. The text goes back to 49 before
  // the mode switch, so that only the mode can hide the hint in the last check.
  s.setContent(QString::fromStdString(test::wordText(49)));
  EXPECT_TRUE(s.showsWordHint());
  s.setContent(QString::fromStdString(test::wordText(50)));
  EXPECT_FALSE(s.showsWordHint());
  s.setContent(QString::fromStdString(test::wordText(49)));
  s.setMode(Mode::audio);
  EXPECT_FALSE(s.showsWordHint()) << "never in audio mode";
}

TEST_F(SheetFixture, PickerListsDownloadedTranscribingModels) {
  // The "none" row is not passed on. The picker puts its own "Don't transcribe" entry with an
  // empty id in front of the other two, which makes 1 + 2 = 3 rows.
  catalogue.rows = {{"none", "No Transcription", "", false},
                    {"base", "Whisper Base", "142 MB", true},
                    {"small", "Whisper Small", "466 MB", true}};
  auto& s = open();
  EXPECT_EQ(s.selectedModelId(), "") << "starts on Don't transcribe whatever the setting";
  const auto rows = s.availableModels();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].toMap()["label"].toString(), "Don't transcribe");
  EXPECT_EQ(rows[0].toMap()["id"].toString(), "");
  EXPECT_EQ(rows[1].toMap()["label"].toString(), "Whisper Base (142 MB)");
  EXPECT_EQ(rows[2].toMap()["id"].toString(), "small");
  // The list follows the catalogue.
  int changes = 0;
  QObject::connect(&s, &NewSessionSheetModel::changed, [&] { ++changes; });
  // The rows change before the signal goes out, so a listener that reads the catalogue on the
  // signal finds the shorter list: 1 + 1 = 2 entries. How often the sheet reports a change is left
  // open, hence the check for more than zero.
  catalogue.rows.pop_back();
  catalogue.changed.emit();
  EXPECT_GT(changes, 0);
  EXPECT_EQ(s.availableModels().size(), 2);
}

TEST_F(SheetFixture, PickerOverTheRealCatalogueListsOnlyInstalledModels) {
  // Whisper Base installed in the models folder; Voxtral counts as present
  // (it fetches its checkpoint on first use); nothing else on disk.
  const fs::path whisper = home.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper";
  fs::create_directories(whisper / "base");
  // A folder holding just this config.json is enough for the manager to count the model as
  // installed here.
  test::writeFile(whisper / "base" / "config.json", "{}");
  transcription::ModelManager::Dependencies md;
  md.mainQueue = queue_.get();
  md.eventBus = &bus;
  md.settings = settings.get();
  transcription::ModelManager manager(md);
  // The manager and this catalogue are locals of the test body, while the fixture's sheet lives
  // longer. The sheet is therefore closed by hand at the end of the test, before the two go out of
  // scope.
  ModelManagerCatalogue real(manager);
  realCatalogue = &real;
  // A global choice is stored on purpose, and for an installed model, so that the empty selection
  // checked at the end cannot be explained by a missing setting or a missing model.
  settings->setString("selectedModel", "base");
  auto& s = open();
  const auto rows = s.availableModels();
  std::vector<std::string> ids, labels;
  for (const auto& row : rows) {
    ids.push_back(row.toMap()["id"].toString().toStdString());
    labels.push_back(row.toMap()["label"].toString().toStdString());
  }
  // Voxtral fetches itself on first use: not offered until it is on disk.
  ASSERT_EQ(ids, (std::vector<std::string>{"", "base"})) << "no none entry, nothing not on disk";
  EXPECT_EQ(labels[0], "Don't transcribe");
  // The expected label is built from the manager's own entry, so a changed name or size hint in
  // the model table does not break this test.
  const auto* base = [&]() -> const transcription::ModelManager::Model* {
    for (const auto& m : manager.models())
      if (m.id == "base") return &m;
    return nullptr;
  }();
  ASSERT_TRUE(base);
  EXPECT_EQ(labels[1], base->name + " (" + base->sizeHint + ")");
  EXPECT_EQ(s.selectedModelId(), "") << "the global choice is not taken";
  sheet.reset();
}

// ---------------------------------------------------------------- drops

TEST_F(SheetFixture, DropTakesOnlyTheFirstUrlAsAPrivateCopy) {
  auto& s = open();
  // Three supported files go in, in one drop. The upper-case "WAV" of the first also shows that
  // the extension is matched without regard to case and written in lower case on the copy.
  drop({url(file("Talk.WAV")), url(file("talk.mp3")), url(file("talk.flac"))});
  ASSERT_TRUE(s.hasAudioFile());
  const auto copy = *s.selectedAudioFile();
  EXPECT_EQ(copy.parent_path(), dropDir());
  EXPECT_EQ(copy.extension(), ".wav");
  // The copy is named by a UUID in text form: 32 hex digits and 4 hyphens make 36 characters. The
  // loop below also requires the letters to be upper case.
  const std::string stem = copy.stem().string();
  EXPECT_EQ(stem.size(), 36u);
  EXPECT_TRUE(base::Uuid::parse(stem).has_value());
  // The cast is needed because std::islower() is undefined for negative values, which a plain char
  // can hold.
  for (char c : stem) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << stem;
  EXPECT_EQ(dropFolderFiles().size(), 1u) << "one copy, the first URL's";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask leaves only the permission bits. Just the owner may read the copy, and just the owner
  // may enter the folder, whose 0700 is checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dropDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::readFile(copy), test::readFile(file("Talk.WAV")));
  EXPECT_EQ(s.audioDurationText(), "0:03");
  EXPECT_EQ(s.audioFileName(), "Talk.WAV") << "the card names the dropped file";
}

TEST_F(SheetFixture, UnsupportedDropKeepsTheEarlierFile) {
  auto& s = open();
  choose(file("talk.wav"));
  // The extension decides before anything is copied: the drop folder stays empty, and the earlier
  // selection is neither replaced nor cleared by the alert.
  drop({url(file("talk.ogg"))});
  EXPECT_TRUE(s.showError());
  EXPECT_EQ(s.creationError().toStdString(),
            "Unsupported audio format \".ogg\". Supported formats: WAV, MP3, M4A, AAC, AIFF, CAF, FLAC.");
  EXPECT_EQ(s.selectedAudioFile(), file("talk.wav"));
  EXPECT_TRUE(printedLine("[NewSessionSheet] Drop rejected: unsupported extension .ogg"));
  EXPECT_TRUE(dropFolderFiles().empty());
}

TEST_F(SheetFixture, NonFilesAreRefusedWithoutBlocking) {
  // The name ends in .wav, so the extension check alone would let the pipe through. Opening a FIFO
  // for reading waits until somebody writes to it, and here nobody does, so a plain open would
  // hang the test.
  const fs::path fifo = home.root() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = home.root() / "folder.wav";
  fs::create_directories(folder);
  auto& s = open();
  // A remote URL is no audio drag even though its path ends in .wav. It and the empty drop are
  // turned down by handleDrop() itself, which returns false, and each leaves its own line in the
  // log.
  EXPECT_FALSE(NewSessionSheetModel::isAudioDrag({QUrl("http://example.com/talk.wav")}));
  EXPECT_FALSE(s.handleDrop({QUrl("http://example.com/talk.wav")}));
  EXPECT_TRUE(printedLine("[NewSessionSheet] Drop rejected: no matching audio type in provider"));
  EXPECT_FALSE(s.handleDrop({}));
  EXPECT_TRUE(printedLine("[NewSessionSheet] Drop rejected: no providers"));
  for (const auto& path : {fifo, folder}) {
    // Clears the alert of the pass before, so that showError() below can only come from this drop.
    s.acknowledgeError();
    drop({url(path)});
    EXPECT_TRUE(s.showError()) << path;
    EXPECT_NE(s.creationError().indexOf(QString::fromStdString(path.filename().string())), -1)
        << s.creationError().toStdString();
    EXPECT_FALSE(s.hasAudioFile());
  }
  EXPECT_TRUE(dropFolderFiles().empty());
  // Chosen, the FIFO is refused before any reader opens it.
  s.acknowledgeError();
  choose(fifo, false);
  EXPECT_TRUE(s.showError());
  EXPECT_FALSE(s.hasAudioFile());
}

TEST_F(SheetFixture, DropInTextModeSwitchesToAudio) {
  auto& s = open();
  // The typed text must still be there after the drop has changed the mode, since the user may
  // switch back to it.
  s.setContent("typed");
  drop({url(file("talk.mp3"))});
  EXPECT_EQ(s.mode(), Mode::audio);
  EXPECT_TRUE(s.hasAudioFile());
  EXPECT_EQ(s.content(), "typed");
}

TEST_F(SheetFixture, PlantedSymlinkFolderIsRefused) {
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dropDir().parent_path());
  // The link stands where the drop folder belongs, so its parent has to exist first. A copy that
  // followed the link would land in "elsewhere", which is why that folder is checked for being
  // empty.
  fs::create_directory_symlink(elsewhere, dropDir());
  auto& s = open();
  drop({url(file("talk.wav"))});
  EXPECT_TRUE(s.showError());
  EXPECT_NE(s.creationError().indexOf("talk.wav"), -1) << s.creationError().toStdString();
  EXPECT_FALSE(s.hasAudioFile());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  bool logged = false;
  // rfind() with position 0 tests for a prefix. Only the fixed start of the line is compared,
  // because the reason after it comes from the failure itself.
  for (const auto& line : printed) logged |= line.rfind("[NewSessionSheet] Drop failed to copy temp file: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(SheetFixture, WorldWritableOrForeignFolderIsRefused) {
  // The mode is set by a separate chmod because a newly made directory has its mode cut by the
  // umask, which could remove the write bits this test needs.
  fs::create_directories(dropDir());
  ::chmod(dropDir().c_str(), 0777);
  AudioDropFolder folder;
  EXPECT_THROW(folder.prepare(), DropCopyError);
  // copyIn() refuses such a folder by itself, whatever became of prepare(). removeLeftovers() does
  // not throw but reports 0 files removed. Once the mode is back to 0700 the same object accepts
  // the folder, so a refusal is not remembered.
  EXPECT_THROW(folder.copyIn(file("talk.wav"), "wav"), DropCopyError);
  EXPECT_EQ(folder.removeLeftovers(), 0u);
  ::chmod(dropDir().c_str(), 0700);
  EXPECT_NO_THROW(folder.prepare());
}

// ---------------------------------------------------------------- selection

TEST_F(SheetFixture, ReplacingDeletesOnlyOwnCopies) {
  auto& s = open();
  // Ownership follows the way a file came in. The drop made a copy that belongs to the sheet and
  // goes when it is replaced; a file picked in the chooser belongs to the user and stays.
  drop({url(file("talk.wav"))});
  const auto first = *s.selectedAudioFile();
  ASSERT_TRUE(fs::exists(first));
  choose(file("talk.mp3"));
  EXPECT_FALSE(fs::exists(first)) << "the replaced copy goes";
  choose(file("talk.flac"));
  EXPECT_TRUE(fs::exists(file("talk.mp3"))) << "a chosen file is never deleted";

  // Not even one that lies in the drop folder.
  const fs::path planted = dropDir() / "mine.wav";
  fs::copy_file(file("talk.wav"), planted);
  choose(planted);
  choose(file("talk.wav"));
  EXPECT_TRUE(fs::exists(planted));
  s.clearAudioSelection();
  EXPECT_TRUE(fs::exists(planted));
}

TEST_F(SheetFixture, StaleDurationIsIgnored) {
  held = std::make_unique<test::HeldDurationReader>();
  auto& s = open();
  // Both reads are started and left waiting, so the test can have the older one finish while the
  // newer one is still open.
  choose(file("talk.mp3"), false);
  ASSERT_TRUE(held->waitStarted(file("talk.mp3")));
  choose(file("talk.wav"), false);
  ASSERT_TRUE(held->waitStarted(file("talk.wav")));
  // The value 99.0 differs from the 3 seconds of the newer file, so a stale answer that got
  // through would be seen. It must also not end the loading state, which by now belongs to
  // talk.wav.
  held->release(file("talk.mp3"), 99.0);
  ASSERT_TRUE(pump([&] { return printedLine("[NewSessionSheet] Ignoring stale audio info for talk.mp3"); }));
  EXPECT_TRUE(s.isLoadingAudioInfo());
  EXPECT_FALSE(s.audioDuration().has_value());
  held->release(file("talk.wav"));
  ASSERT_TRUE(pump([&] { return !s.isLoadingAudioInfo(); }));
  ASSERT_TRUE(s.audioDuration().has_value());
  EXPECT_NEAR(*s.audioDuration(), 3.0, 0.01);
  EXPECT_EQ(s.selectedAudioFile(), file("talk.wav"));
}

TEST_F(SheetFixture, UnreadableFileClearsTheSelection) {
  const std::string message = "Could not read \"x.wav\". The file may be corrupted or in an unsupported format.";
  auto& s = open();
  // Dropped, so that there is a copy to delete; the alert names the dropped file.
  drop({url(file("x.wav"))});
  ASSERT_TRUE(pump([&] { return s.showError(); }));
  EXPECT_EQ(s.creationError().toStdString(), message);
  EXPECT_TRUE(printedLine("[NewSessionSheet] Failed to read audio file: x.wav"));
  EXPECT_FALSE(s.hasAudioFile());
  EXPECT_EQ(s.mode(), Mode::audio);
  EXPECT_TRUE(dropFolderFiles().empty()) << "its copy was deleted";

  s.acknowledgeError();
  // The same file once more, now chosen. The alert reads the same, but this time the file is the
  // user's own and must still be on disk afterwards.
  choose(file("x.wav"));
  EXPECT_EQ(s.creationError().toStdString(), message);
  EXPECT_FALSE(s.hasAudioFile());
  EXPECT_TRUE(fs::exists(file("x.wav"))) << "a chosen file stays";
}

TEST_F(SheetFixture, ClosingDeletesTheCopyAndKeepsTheFolder) {
  auto& s = open();
  drop({url(file("talk.wav"))});
  // The path is copied out before the sheet goes: sheet.reset() destroys the model that s refers
  // to, so s must not be used after it.
  const auto copy = *s.selectedAudioFile();
  EXPECT_EQ(*s.audioFileSize(), static_cast<std::int64_t>(fs::file_size(file("talk.wav"))));
  sheet.reset();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::is_directory(dropDir()));
}

TEST_F(SheetFixture, LeftoversGoAtTheRunsFirstOpening) {
  // The folder gets mode 0700 because removeLeftovers() leaves one alone that others can write to,
  // and the old file would then stay for the wrong reason.
  fs::create_directories(dropDir());
  ::chmod(dropDir().c_str(), 0700);
  test::writeFile(dropDir() / "0F1E2D3C-0000-4000-8000-000000000000.wav", "old");
  open();
  EXPECT_TRUE(dropFolderFiles().empty());
  // Later openings leave the folder alone.
  test::writeFile(dropDir() / "kept.wav", "x");
  // The clean-up belongs to the first opening only. A second one must not touch the folder, so the
  // file written in between is still counted.
  sheet.reset();
  open();
  EXPECT_EQ(dropFolderFiles().size(), 1u);
}

TEST_F(SheetFixture, SizeComesFromTheFile) {
  const fs::path big = home.root() / "big.wav";
  // A run of 1'500'000 letters is no audio, so the held reader stands in for the real one. The
  // size is checked before release(), which shows that it does not wait for the duration.
  test::writeFile(big, std::string(1'500'000, 'a'));
  held = std::make_unique<test::HeldDurationReader>();
  auto& s = open();
  choose(big, false);
  pump([&] { return s.hasAudioFile(); });
  EXPECT_EQ(s.audioFileSizeText(), "1.5 MB");
  held->release(big, 1.0);
}

// ---------------------------------------------------------------- text road

TEST_F(SheetFixture, TextRoadRequestsOnlyFromFiftyWords) {
  // The level is set explicitly, so that the check on the request further down proves the setting
  // was read and handed on.
  settings->setString("summaryDetailLevel", "detailed");
  struct Case {
    int words;
    bool requested;
  };
  for (const auto& [count, requested] : {Case{49, false}, Case{50, true}}) {
    // Emptied for each row, as the pump below waits for a value and would otherwise stop at the
    // session of the row before. It also waits for the sheet to be gone, since this road closes it
    // without further input.
    selected.reset();
    auto& s = open();
    s.setContent(QString::fromStdString(test::wordText(count)));
    // The generator is shared by the rows and keeps its calls, so only the difference counts: 0
    // for 49 words and 1 for 50.
    const auto callsBefore = generator.calls().size();
    s.createAction();
    ASSERT_TRUE(pump([&] { return selected.has_value() && !sheet; })) << count;
    EXPECT_EQ(generator.calls().size() - callsBefore, requested ? 1u : 0u) << count;
    EXPECT_EQ(selected->audioSource, session::AudioSource::manual);
    EXPECT_EQ(store->sessions().front().id, selected->id);
    if (requested) {
      const auto call = generator.calls().back();
      EXPECT_EQ(call.transcript, test::wordText(50));
      EXPECT_EQ(call.level, common::Constants::SummaryDetailLevel::detailed);
      EXPECT_FALSE(call.refinement.has_value());
      EXPECT_EQ(selected->name, "AI Title");
      EXPECT_EQ(selected->summary, std::optional<std::string>("AI summary"));
      EXPECT_EQ(selected->tags, (std::set<std::string>{"alpha", "beta"}));
      EXPECT_EQ(selected->speakerSentiments.size(), 1u) << "sentiment on when never written";
    }
  }
}

TEST_F(SheetFixture, TextRoadTable) {
  // One row of inputs with the outcome expected from them. An empty name stands for the default
  // session name, toggles covers title, summary and tags together, and an unset sentimentSetting
  // means the setting is removed, not stored as false.
  struct Case {
    const char* what;
    std::string title;
    bool llm = true, toggles = true;
    std::string instructions;
    std::optional<bool> sentimentSetting;
    std::string aiTitle = "AI Title";
    bool requested = true;
    std::string name;
    bool sentiments = true;
    std::optional<std::string> storedInstructions;
  };
  // A typed title is trimmed and wins over the generated one, though the request still goes out
  // for the rest. Instructions are trimmed too, and blank ones become no instructions at all. With
  // the three toggles off nothing is requested, even though sentiment is on by default.
  const std::vector<Case> cases = {
      {"typed title", "  Typed  ", true, true, "", std::nullopt, "AI Title", true, "Typed", true, std::nullopt},
      {"AI off", "", false, true, "", std::nullopt, "AI Title", false, "", false, std::nullopt},
      {"toggles off", "", true, false, "", std::nullopt, "AI Title", false, "", false, std::nullopt},
      {"empty AI title", "", true, true, "", std::nullopt, "", true, "", true, std::nullopt},
      {"sentiment off", "", true, true, "", false, "AI Title", true, "AI Title", false, std::nullopt},
      {"instructions", "", true, true, "  Bullets \n", std::nullopt, "AI Title", true, "AI Title", true, "Bullets"},
      {"blank instructions", "", true, true, " \n ", std::nullopt, "AI Title", true, "AI Title", true, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.sentimentSetting) {
      settings->setBool("autoGenerateSentiment", *c.sentimentSetting);
    } else {
      settings->remove("autoGenerateSentiment");
    }
    settings->setBool("llmEnabled", c.llm);
    generator.answers.title = c.aiTitle;
    selected.reset();
    auto& s = open();
    s.setTitle(QString::fromStdString(c.title));
    // With 60 words the text is above the limit of 50, so a row without a request can only owe
    // that to its settings or toggles.
    s.setContent(QString::fromStdString(test::wordText(60)));
    s.setSummaryPromptRefinement(QString::fromStdString(c.instructions));
    if (!c.toggles) {
      s.setAutoGenerateTitle(false);
      s.setAutoGenerateSummary(false);
      s.setAutoGenerateTags(false);
    }
    const auto before = generator.calls().size();
    s.createAction();
    ASSERT_TRUE(pump([&] { return selected.has_value() && !sheet; })) << c.what;
    EXPECT_EQ(generator.calls().size() - before, c.requested ? 1u : 0u) << c.what;
    if (c.requested) EXPECT_EQ(generator.calls().back().refinement, c.storedInstructions) << c.what;
    if (!c.name.empty()) EXPECT_EQ(selected->name, c.name) << c.what;
    // The default name is worked out from the session's own creation time, so the check does not
    // depend on when the test runs.
    if (c.name.empty()) EXPECT_EQ(selected->name, session::SessionStore::defaultSessionName(selected->createdAt)) << c.what;
    EXPECT_EQ(!selected->speakerSentiments.empty(), c.sentiments) << c.what;
    EXPECT_EQ(selected->summaryPromptRefinement, c.storedInstructions) << c.what;
  }
}

TEST_F(SheetFixture, UnavailableServiceKeepsTheSheetUntilOk) {
  // Two ways to have no AI service: a generator that is there but says it is not available, and
  // none at all. Both keep the session and show the same first sentence, followed by a different
  // reason.
  for (bool installed : {true, false}) {
    withGenerator = installed;
    generator.available = false;
    creator.reset();
    selected.reset();
    closes = 0;
    auto& s = open();
    s.setContent(QString::fromStdString(test::wordText(50)));
    s.createAction();
    ASSERT_TRUE(pump([&] { return s.showError(); })) << installed;
    // The alert says why: the service's own reason, or that none is set up.
    EXPECT_EQ(s.creationError().toStdString(),
              std::string("AI service is not available. Session created without AI generation.\n\n") +
                  (installed ? "The language model is not available." : "No language model is set up."));
    // At this point the session is in the store but not selected, and the sheet has not asked to
    // close. Both happen only after the alert is answered.
    EXPECT_FALSE(selected.has_value());
    EXPECT_EQ(closes, 0);
    // The store is not emptied between the passes, so the second one finds its own session on top
    // of the first: 1, then 2.
    EXPECT_EQ(store->sessions().size(), installed ? 1u : 2u) << "created already";
    s.acknowledgeError();
    ASSERT_TRUE(pump([&] { return !sheet; }));
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->id, store->sessions().front().id);
  }
}

TEST_F(SheetFixture, FailedGenerationSaysWhyThenCloses) {
  // Here the service is available but fails during the call. The text of its error appears in the
  // alert as well as in the log.
  generator.throws = true;
  auto& s = open();
  s.setContent(QString::fromStdString(test::wordText(50)));
  s.createAction();
  ASSERT_TRUE(pump([&] { return s.showError(); }));
  EXPECT_EQ(s.creationError().toStdString(),
            "AI generation failed. Session created without AI generation.\n\nThe model went away");
  EXPECT_TRUE(printedLine("[NewSessionSheet] Combined generation failed: The model went away"));
  EXPECT_FALSE(selected.has_value()) << "the sheet stays until the alert is answered";
  s.acknowledgeError();
  ASSERT_TRUE(pump([&] { return selected.has_value() && !sheet; }));
  // The failure costs only the generated parts: the session is there and selected, just without a
  // summary.
  EXPECT_FALSE(selected->summary.has_value());
}

// ---------------------------------------------------------------- audio road

TEST_F(SheetFixture, AudioImportWithoutTranscription) {
  auto& s = open();
  choose(file("talk.wav"));
  s.setSummaryPromptRefinement("Focus");
  s.createAction();
  // The import runs on the pool and its result comes back through the pump, so right after
  // createAction() the sheet must still be marked as busy.
  EXPECT_TRUE(s.isCreating());
  ASSERT_TRUE(pump([&] { return selected.has_value() && !sheet; }));
  EXPECT_EQ(selected->audioSource, session::AudioSource::audioImport);
  ASSERT_TRUE(selected->audioFilePath.has_value());
  const fs::path audio(*selected->audioFilePath);
  // The audio file is named after the session id and ends in .m4a although the source was a WAV.
  // The source itself was chosen by the user and must still exist at the end.
  EXPECT_EQ(audio, sessionsDir() / (selected->id.toString() + ".m4a"));
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_EQ(selected->summaryPromptRefinement, std::optional<std::string>("Focus"));
  EXPECT_TRUE(printedLine("[NewSessionSheet] Creating audio import session from talk.wav, model: none"));
  EXPECT_TRUE(printedLine("[NewSessionSheet] Audio import session " + selected->id.toString() +
                          " created without transcription"));
  EXPECT_TRUE(retranscriber.calls.empty());
  EXPECT_TRUE(fs::exists(file("talk.wav")));
}

TEST_F(SheetFixture, AudioImportStartsTranscriptionUnlessAJobRuns) {
  auto& s = open();
  choose(file("talk.wav"));
  s.setSelectedModelId("base");
  s.createAction();
  ASSERT_TRUE(pump([&] { return selected.has_value() && !sheet; }));
  ASSERT_EQ(retranscriber.calls.size(), 1u);
  EXPECT_EQ(retranscriber.calls[0].first, selected->id);
  EXPECT_EQ(retranscriber.calls[0].second, "base");
  EXPECT_TRUE(printedLine("[NewSessionSheet] Starting transcription for imported session " + selected->id.toString() +
                          " with model base"));

  // The second half imports while another job is running. The import itself goes through, but no
  // transcription is started, so the number of calls stays at 1 and an alert tells the user.
  retranscriber.running = true;
  selected.reset();
  // A new reference is needed, because the first sheet closed itself and s went with it.
  auto& t = open();
  choose(file("talk.mp3"));
  t.setSelectedModelId("base");
  t.createAction();
  ASSERT_TRUE(pump([&] { return t.showError(); }));
  EXPECT_NE(t.creationError().indexOf("without transcription"), -1) << t.creationError().toStdString();
  EXPECT_EQ(retranscriber.calls.size(), 1u) << "the running job goes on";
  t.acknowledgeError();
  ASSERT_TRUE(pump([&] { return selected.has_value() && !sheet; }));
  EXPECT_EQ(selected->audioSource, session::AudioSource::audioImport);
}

TEST_F(SheetFixture, FailedImportKeepsInputsAndCreateWorksAgain) {
  // The duration reader answers, so the unreadable file stays selected.
  held = std::make_unique<test::HeldDurationReader>();
  auto& s = open();
  s.setTitle("Kept");
  drop({url(file("x.wav"))}, false);
  ASSERT_TRUE(pump([&] { return s.hasAudioFile(); }));
  const auto copy = *s.selectedAudioFile();
  // The duration is asked for the private copy, not for the dropped file, so the release has to
  // name the copy.
  held->release(copy, 2.0);
  ASSERT_TRUE(pump([&] { return !s.isLoadingAudioInfo(); }));
  // The road takes over the copy for the import. When that fails it must hand the copy back and
  // not delete it, or the open sheet would point at a missing file and a second Create could not
  // run.
  s.createAction();
  ASSERT_TRUE(pump([&] { return s.showError(); }));
  EXPECT_EQ(s.creationError().toStdString(),
            "Failed to load audio file \"" + copy.filename().string() +
                "\". The file may be corrupted or in an unsupported format.");
  EXPECT_FALSE(s.isCreating());
  EXPECT_TRUE(store->sessions().empty());
  EXPECT_EQ(s.title(), "Kept");
  EXPECT_EQ(s.selectedAudioFile(), copy);
  EXPECT_TRUE(fs::exists(copy)) << "handed back to the open sheet";
  // The first alert is cleared before the second attempt, so the next showError() proves that
  // Create ran again.
  s.acknowledgeError();
  s.createAction();
  ASSERT_TRUE(pump([&] { return s.showError(); })) << "a second Create runs";
  // Closing still deletes it.
  sheet.reset();
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(SheetFixture, ClosingMidImportStillImportsThenDeletesTheCopy) {
  auto& s = open();
  drop({url(file("talk.wav"))});
  const auto copy = *s.selectedAudioFile();
  s.createAction();
  sheet.reset();  // closed before the import has read the copy
  EXPECT_TRUE(fs::exists(copy)) << "the road owns the copy now";
  // The pump waits only for the session, since the sheet is gone already. The copy has to be
  // deleted by the road itself once the import is through, as no sheet is left to do it.
  ASSERT_TRUE(pump([&] { return selected.has_value(); }));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(selected->audioSource, session::AudioSource::audioImport);
  EXPECT_TRUE(fs::exists(*selected->audioFilePath));
  EXPECT_EQ(closes, 0) << "no sheet left to close";
}

TEST_F(SheetFixture, SlowWorkRunsOnThePool) {
  auto& s = open();
  drop({url(file("talk.wav"))});
  s.createAction();
  ASSERT_TRUE(pump([&] { return selected.has_value(); }));
  std::set<std::string> kinds;
  // Each entry pairs a kind of work with the id of the thread it ran on. None may be the test's
  // own thread, which is the one that drives the sheet.
  for (const auto& [what, id] : threads.all()) {
    kinds.insert(what);
    EXPECT_NE(id, std::this_thread::get_id()) << what;
  }
  // The whole set is compared, so a kind that never ran fails the test just as an unexpected one
  // does.
  EXPECT_EQ(kinds, (std::set<std::string>{"copy", "duration", "import"}));
}

}  // namespace
}  // namespace mirel::ui::popover
