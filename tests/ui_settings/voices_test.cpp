// The Voices tab's view models without QML: the trimmer geometry, the
// add-voice-profile sheet's rules and save, the profile list and the
// trimmer's save, over a real profile store and real WAV files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "ui/settings/trim_preview_folder.h"
#include "ui/settings/trimmer_waveform_shape.h"
#include "voices_fixture.h"

namespace mirel::ui::settings::test {
namespace {

namespace fs = std::filesystem;
// Plain tables check the geometry, time and level-meter functions first; the fixtures after them
// drive the sheet, the list and the trimmer through voices(). A recording goes from
// toggleRecording() through blocks handed to lastCapture() into the sheet, and a save goes on
// through the diarization service to the profile store. Saves finish later than the call that
// starts them, so the tests wait with waitFor() for the store, the window's error or a closed
// sheet. To act in the middle of a save, a test calls hold() before it starts, waits for
// extractionCount() to reach 1, and calls release() afterwards.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- geometry -------------------------------------------------------------

TEST(TrimmerGeometry, BarsFollowWidthAndSampleCount) {
  // A spike in the last sample of each 198-sample bucket, and one in the
  // very last sample, which lies past the drawn buckets.
  std::vector<float> samples(48000, 0.01f);
  // The first bucket covers samples 0 to 197, so its spike at 197 is the last one it may read. A
  // bucket that ended one sample early would miss its spike and come out at the 0.01 level.
  for (std::size_t i = 197; i < 242 * 198; i += 198) samples[i] = 0.5f;
  // This is sample 47,999, past the last drawn one at 47,915. If it were folded into a bar, that
  // bar would be 114 high instead of 57.
  samples.back() = 1.0f;
  // Bars stand 2 apart, so a width of 484 gives 242 of them, and 48,000 / 242 rounds down to 198
  // samples for each.
  const auto bars = TrimmerWaveformShape{samples, samples.size()}.bars(484, 120);
  ASSERT_EQ(bars.size(), 242u);
  for (const auto& b : bars) {
    EXPECT_DOUBLE_EQ(b.width, 1.5);
    // 60 is half of the height 120; a peak of 0.5 gives 60 x 0.5 x 0.95 = 28.5 on either side of
    // the middle, 57 in all.
    EXPECT_NEAR(b.height, 2 * 60 * 0.5 * 0.95, 1e-4) << "each bucket of 198 holds exactly one spike";
  }
  // Bars of 1.5 at steps of 2.0 leave a gap of 0.5.
  EXPECT_DOUBLE_EQ(bars[1].x, 2.0);
  // 48,000 - 242 x 198 = 84 samples are not drawn.
  EXPECT_EQ(48000 - 242 * 198, 84);

  const std::vector<float> hundred(100, 0.0f);
  // With fewer samples than the 242 possible bars there is one bar per sample, at the same step of
  // 2. The last one starts at 99 x 2 = 198, just under 0.41 x 484 = 198.44, so a short sample is
  // not stretched over the width.
  const auto few = TrimmerWaveformShape{hundred, hundred.size()}.bars(484, 120);
  ASSERT_EQ(few.size(), 100u);
  EXPECT_LT(few.back().x, 0.41 * 484);
  EXPECT_DOUBLE_EQ(few.front().height, 2.0) << "silence still draws a 2-pt bar";
}

TEST(TrimmerGeometry, NoSamplesOrNoWidthDrawNothing) {
  const std::vector<float> none;
  const std::vector<float> some(1000, 0.5f);
  struct Case {
    const std::vector<float>* samples;
    // NaN needs its own case: every ordered comparison with it is false, so a plain test for width
    // <= 0 would let it through to the bar count.
    double width;
  } cases[] = {{&none, 484}, {&some, 0}, {&some, -10}, {&some, kNaN}};
  for (const auto& c : cases) {
    EXPECT_TRUE((TrimmerWaveformShape{*c.samples, c.samples->size()}.bars(c.width, 120).empty())) << c.width;
  }
  // Half a bar step would round down to no bars, and the sample count would then be divided by
  // zero; the count is held at one or more.
  EXPECT_EQ((TrimmerWaveformShape{some, some.size()}.bars(1, 120).size()), 1u) << "at least one bar";
}

TEST(TrimmerGeometry, HandleDragTable) {
  // Pointer positions include the start handle's own width, so the fraction is (x - hw) / w. In
  // the first case that is 0.9, but 3 s out of 10 s must stay selected, so the start stops at 1 -
  // 0.3 = 0.7. For a total of 3 s the gap is the whole strip, which pins both handles.
  const double w = 480, hw = kTrimHandleWidth;
  struct Case {
    const char* what;
    TrimSpan span;
    TrimHandle handle;
    double x, width, total;
    TrimSpan expected;
  } cases[] = {
      {"10 s: start past the gap stops 0.3 before the end", {0, 1}, TrimHandle::start, hw + w * 0.9, w, 10, {0.7, 1}},
      {"10 s: end against the start keeps 0.3", {0.2, 1}, TrimHandle::end, hw + w * 0.1, w, 10, {0.2, 0.5}},
      {"10 s: a free start move", {0, 1}, TrimHandle::start, hw + w * 0.25, w, 10, {0.25, 1}},
      {"3 s pins the start at 0", {0, 1}, TrimHandle::start, hw + w * 0.5, w, 3, {0, 1}},
      {"3 s pins the end at 1", {0, 1}, TrimHandle::end, hw + w * 0.5, w, 3, {0, 1}},
      {"left of the strip is 0", {0.5, 1}, TrimHandle::start, -40, w, 20, {0, 1}},
      {"right of the strip is 1", {0, 0.5}, TrimHandle::end, 4000, w, 20, {0, 1}},
      {"NaN counts as 0", {0.5, 1}, TrimHandle::start, kNaN, w, 20, {0, 1}},
      {"no width changes nothing", {0.2, 0.8}, TrimHandle::start, 100, 0, 20, {0.2, 0.8}},
      {"negative width changes nothing", {0.2, 0.8}, TrimHandle::end, 100, -24, 20, {0.2, 0.8}},
  };
  for (const auto& c : cases) {
    // Both ends are compared in each case, so a drag that also shifted the other handle would
    // fail.
    const TrimSpan got = handleDrag(c.span, c.handle, c.x, c.width, c.total);
    EXPECT_NEAR(got.start, c.expected.start, 1e-9) << c.what;
    EXPECT_NEAR(got.end, c.expected.end, 1e-9) << c.what;
  }
}

TEST(TrimmerGeometry, TapMovesTheCursorAndSeeksClampedWhilePreviewing) {
  const TrimSpan span{0.2, 0.6};
  // The cursor is x / 400 held within 0 to 1. The seek is measured inside the span instead: x =
  // 200 gives cursor 0.5 and seek (0.5 - 0.2) / 0.4 = 0.75. Taps before or after the span seek to
  // 0 or 1 while the cursor still goes where the tap was.
  struct Case {
    double x;
    bool previewing;
    bool seeks;
    double cursor, seek;
  } cases[] = {
      {100, false, false, 0.25, 0}, {40, true, true, 0.1, 0.0},   {200, true, true, 0.5, 0.75},
      {360, true, true, 0.9, 1.0},  {kNaN, true, true, 0.0, 0.0}, {900, false, false, 1.0, 0},
  };
  for (const auto& c : cases) {
    const auto tap = handleWaveformTap(c.x, 400, span, c.previewing);
    EXPECT_TRUE(tap.moved);
    EXPECT_DOUBLE_EQ(tap.cursor, c.cursor) << c.x;
    EXPECT_EQ(tap.seeks, c.seeks) << c.x;
    // The seek fraction is compared just for taps that seek; in the other cases the table's 0 is
    // filler.
    if (c.seeks) EXPECT_NEAR(tap.seekFraction, c.seek, 1e-12) << c.x;
  }
  // Without a width no fraction can be formed, so the cursor stays put even while previewing.
  EXPECT_FALSE(handleWaveformTap(100, 0, span, true).moved);
}

TEST(TrimmerGeometry, FormatTimeRoundsBeforeSplittingMinutes) {
  // Rounding to hundredths comes first: 59.996 becomes 60.00 and so 1:00.00. Splitting off the
  // minutes first would print 60.00s, and 119.999 would print 1:60.00.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.00s"},      {3.25, "3.25s"},      {0, "0.00s"},         {65.5, "1:05.50"},
      {59.996, "1:00.00"}, {119.999, "2:00.00"}, {59.994, "59.99s"},   {600.0, "10:00.00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(formatTime(t), text) << t;
}

// ---- the sheet ------------------------------------------------------------

TEST(LevelMeter, Table) {
  // Bar i lights once the level reaches (i + 1) / 20. A level of 0.354 is 7.08 steps, so seven
  // bars light; 0.049 falls short of the first step, and 3.0 lights no more than the twenty there
  // are.
  struct Case {
    float level;
    int lit;
  } cases[] = {{0, 0}, {0.049f, 0}, {0.05f, 1}, {0.354f, 7}, {0.5f, 10}, {0.8f, 16}, {1.0f, 20}, {3.0f, 20}};
  for (const auto& c : cases) {
    int lit = 0;
    for (int i = 0; i < 20; ++i) lit += meterBar(c.level, i).lit;
    EXPECT_EQ(lit, c.lit) << c.level;
  }
  // Colour depends on the bar's place, not on the level: 0 to 13 are green, 14 to 16 yellow and 17
  // to 19 red, with unlit bars gray. Lit bars grow by 2 from 20, so the last is 58 high.
  for (int i = 0; i < 20; ++i) {
    const auto bar = meterBar(0, i);
    EXPECT_STREQ(bar.colour, "gray");
    EXPECT_EQ(bar.height, 20);
    EXPECT_STREQ(meterBar(0.5f, i).colour, i < 10 ? "green" : "gray");
    EXPECT_STREQ(meterBar(0.8f, i).colour, i < 14 ? "green" : i < 16 ? "yellow" : "gray");
    EXPECT_STREQ(meterBar(1.0f, i).colour, i < 14 ? "green" : i < 17 ? "yellow" : "red");
    EXPECT_EQ(meterBar(1.0f, i).height, 20 + 2 * i);
  }
}

class VoicesSheet : public VoicesFixture {
 protected:
  // A fatal gtest assertion needs a void function, so the null check here is an EXPECT. The
  // reference is good as long as the sheet is open; a successful save or cancel() closes it.
  AddVoiceProfileSheetModel& open() {
    voices().openAddProfileSheet();
    auto* sheet = voices().addProfileSheet();
    EXPECT_NE(sheet, nullptr);
    return *sheet;
  }
  // Records `samples` in 1,600-sample blocks through the scripted microphone.
  void record(AddVoiceProfileSheetModel& sheet, const std::vector<float>& samples, bool stop = true) {
    sheet.toggleRecording();
    // This ends the helper alone; the calling test carries on after a failed start.
    ASSERT_TRUE(sheet.isRecording());
    // A block of 1,600 samples is 0.1 s at 16 kHz. The min() below keeps a shorter last block
    // inside the vector.
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
      const auto end = std::min(samples.size(), at + 1600);
      lastCapture().onAudioBuffer(std::vector<float>(samples.begin() + at, samples.begin() + end));
    }
    // A long take may have stopped by itself already, and toggling then would start a new, empty
    // one.
    if (stop && sheet.isRecording()) sheet.toggleRecording();
  }
  // Must be called before the save, since the steps arrive by signal while it runs. They gather in
  // seen_, where the tests read them.
  std::vector<QString> statuses(AddVoiceProfileSheetModel& sheet) {
    auto* list = &seen_;
    QObject::connect(&sheet, &AddVoiceProfileSheetModel::processingChanged, &sheet, [list, &sheet] {
      // The signal also comes when processing ends, which is no step, and may come again with the
      // same text; both are left out so that seen_ holds the bare sequence.
      if (sheet.isProcessing() && (list->empty() || list->back() != sheet.processingStatus())) {
        list->push_back(sheet.processingStatus());
      }
    });
    return {};
  }
  std::vector<QString> seen_;
};

TEST_F(VoicesSheet, DurationRuleAndNameRule) {
  auto& sheet = open();
  EXPECT_FALSE(sheet.canToggleRecording()) << "no name, no recording";
  sheet.setProfileName("   \t");
  EXPECT_FALSE(sheet.canToggleRecording()) << "blanks are no name";
  sheet.setProfileName("Ann");
  // 46,400 samples are 2.9 s, one block short of the 48,000 that a save needs.
  record(sheet, sine(46400 / 16000.0));
  EXPECT_EQ(sheet.sampleCount(), 46400);
  EXPECT_EQ(sheet.durationText(), "2.9s");
  EXPECT_EQ(sheet.durationHint(), "Need at least 3s");
  EXPECT_FALSE(sheet.canSave());

  record(sheet, sine(3.0));
  // Had the takes been joined, this would read 94,400.
  EXPECT_EQ(sheet.sampleCount(), 48000) << "a new take starts empty";
  EXPECT_EQ(sheet.durationText(), "3.0s");
  EXPECT_EQ(sheet.durationHint(), "Ready to save");
  EXPECT_TRUE(sheet.canSave());
  // The take is still long enough here, so it is the blank name alone that blocks both buttons.
  sheet.setProfileName(" ");
  EXPECT_FALSE(sheet.canSave());
  EXPECT_FALSE(sheet.canToggleRecording());
}

TEST_F(VoicesSheet, StopStaysEnabledWithTheNameClearedAndTheTakeEndsAtTenSeconds) {
  auto& sheet = open();
  sheet.setProfileName("Ann");
  // Passing false leaves the take running, so the name can be cleared in the middle of it.
  record(sheet, sine(1.0), false);
  sheet.setProfileName("");
  EXPECT_TRUE(sheet.canToggleRecording()) << "Stop Recording stays enabled";
  sheet.toggleRecording();
  EXPECT_FALSE(sheet.isRecording());
  EXPECT_EQ(lastCapture().stops, 1);

  sheet.setProfileName("Ann");
  // Twelve seconds are 120 blocks, and 160,000 samples are reached with the hundredth. The last
  // twenty blocks therefore arrive after the take has ended and must not start it again.
  record(sheet, sine(12.0), false);
  EXPECT_FALSE(sheet.isRecording()) << "stopped by itself";
  EXPECT_GE(sheet.sampleCount(), 160000);
  EXPECT_FALSE(lastCapture().capturing);
  EXPECT_EQ(sheet.audioLevel(), 0.0f);
}

TEST_F(VoicesSheet, StartFailureAndCaptureErrorLeaveTheNextStartWorking) {
  auto& sheet = open();
  sheet.setProfileName("Ann");
  // The error applies to the next start; the record() call further down starts normally.
  nextStartError = audio::AudioCaptureProviderError::captureFailed("Connection refused");
  sheet.toggleRecording();
  EXPECT_FALSE(sheet.isRecording());
  EXPECT_FALSE(sheet.hasSamples());
  EXPECT_EQ(window->errorMessage(), "Failed to start recording: Audio capture failed: Connection refused");

  record(sheet, sine(1.0), false);
  // Taken before the next start, because lastCapture() then names the new take's capture and the
  // late block has to come from this one.
  auto& first = lastCapture();
  first.onError(audio::AudioCaptureProviderError::formatConversionFailed());
  EXPECT_EQ(window->errorMessage(), "Recording failed: Failed to convert audio format");
  EXPECT_FALSE(sheet.isRecording());
  EXPECT_FALSE(first.capturing) << "the capture stops when its error is reported";
  sheet.toggleRecording();
  EXPECT_TRUE(sheet.isRecording()) << "the next start works";
  // The failed capture's late blocks do not reach the new take.
  first.onAudioBuffer(std::vector<float>(1600, 0.1f));
  EXPECT_EQ(sheet.sampleCount(), 0);
}

TEST_F(VoicesSheet, SaveStepsAndWhatIsStored) {
  // A ready service skips the preparing step, which is why three statuses are expected below and
  // not four.
  service->setReady(true);
  auto& sheet = open();
  statuses(sheet);
  sheet.setProfileName(" Ann ");
  const auto samples = sine(4.0);
  record(sheet, samples);
  bool dismissed = false;
  QObject::connect(&sheet, &AddVoiceProfileSheetModel::dismissed, [&] { dismissed = true; });
  sheet.saveVoiceProfile();
  // Once the profile is stored the sheet closes, so the checks after this read the store, the
  // service and seen_ instead of the sheet.
  ASSERT_TRUE(waitFor([&] { return profiles->profiles().size() == 1; }));
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(seen_, (std::vector<QString>{"Extracting voice profile...", "Analyzing voice...", "Saving profile..."}));
  const auto& p = profiles->profiles().front();
  // The blanks around the typed name are dropped before it is stored.
  EXPECT_EQ(p.name, "Ann");
  EXPECT_EQ(p.embedding, service->embedding);
  EXPECT_DOUBLE_EQ(p.audioDuration, samples.size() / 16000.0);
  const auto wav = profiles->audioFileURL(p);
  ASSERT_TRUE(wav);
  // A 44-byte WAV header and two bytes per sample: 64,000 samples make 128,044 bytes.
  EXPECT_EQ(fs::file_size(*wav), 44 + 2 * samples.size());
  EXPECT_EQ(service->lastSampleCount, samples.size());
  EXPECT_EQ(voices().addProfileSheet(), nullptr) << "the sheet closed";
  EXPECT_FALSE(window->property("showAddProfileSheet").toBool());
}

TEST_F(VoicesSheet, NotReadyPreparesFirstAndAFailureKeepsTheSheet) {
  auto& sheet = open();
  statuses(sheet);
  sheet.setProfileName("Ann");
  record(sheet, sine(3.5));
  sheet.saveVoiceProfile();
  ASSERT_TRUE(waitFor([&] { return !sheet.isProcessing(); }));
  EXPECT_EQ(seen_, (std::vector<QString>{"Extracting voice profile...", "Preparing models...", "Analyzing voice...",
                                         "Saving profile..."}));
  EXPECT_EQ(profiles->profiles().size(), 1u);

  seen_.clear();
  service->failure = true;
  // The first save prepared the service, so it is set back to make the second one start unprepared
  // too.
  service->setReady(false);
  auto& again = open();
  again.setProfileName("Bo");
  record(again, sine(3.5));
  again.saveVoiceProfile();
  ASSERT_TRUE(waitFor([&] { return window->showError(); }));
  EXPECT_EQ(window->errorMessage(), "Failed to create voice profile: Speaker diarization models are not loaded");
  // The address is compared, so closing the sheet and opening a new one in its place would not
  // pass.
  EXPECT_EQ(voices().addProfileSheet(), &again) << "the sheet stays open";
  // The take of 3.5 s x 16,000 samples survives the failure, so the user need not record again.
  EXPECT_EQ(again.sampleCount(), 56000);
  EXPECT_TRUE(again.canSave()) << "Save can be pressed again";
  EXPECT_EQ(profiles->profiles().size(), 1u);
}

TEST_F(VoicesSheet, CancelDuringTheSaveStoresNothingAndReportsNothing) {
  service->setReady(true);
  service->hold();
  auto& sheet = open();
  sheet.setProfileName("Ann");
  record(sheet, sine(4.0));
  sheet.saveVoiceProfile();
  // One extraction counted means the save is inside the held service; cancelling earlier could
  // stop it before it got there and prove less.
  ASSERT_TRUE(waitFor([&] { return service->extractionCount() == 1; }));
  sheet.cancel();
  EXPECT_EQ(voices().addProfileSheet(), nullptr);
  service->release();
  waitFor([] { return false; }, std::chrono::seconds(1));  // the abandoned save runs out
  EXPECT_TRUE(profiles->profiles().empty());
  EXPECT_FALSE(window->showError());
  // The profile list alone would not show a WAV file written and left behind, so the folder is
  // searched as well.
  std::size_t wavs = 0;
  for (const auto& e : fs::directory_iterator(profilesFolder())) wavs += e.path().extension() == ".wav";
  EXPECT_EQ(wavs, 0u);
}

TEST_F(VoicesSheet, WithoutAStoreNothingCanBeAdded) {
  withStore = false;
  EXPECT_FALSE(voices().canAddProfiles());
  // The model refuses by itself, so a caller that did not ask canAddProfiles() first still gets no
  // sheet.
  voices().openAddProfileSheet();
  EXPECT_EQ(voices().addProfileSheet(), nullptr);
  EXPECT_EQ(voices().count(), 0);
}

// ---- the list -------------------------------------------------------------

class VoicesList : public VoicesFixture {
 protected:
  QVariant cell(int row, int role) { return voices().data(voices().index(row), role); }
};

TEST_F(VoicesList, RowsStatisticsAndWarnings) {
  EXPECT_EQ(voices().count(), 0);
  // The stated duration differs from the 3 s of audio on purpose: the row must show the stored
  // value, and 9.96 rounds to 10.0 at one decimal.
  const auto a = addProfile("Ann", sine(3.0), 9.96);
  addProfile("Bo", std::nullopt, 3.0);
  ASSERT_EQ(voices().count(), 2);
  EXPECT_EQ(cell(0, VoiceProfileListModel::NameRole).toString(), "Ann");
  EXPECT_EQ(cell(0, VoiceProfileListModel::DurationTextRole).toString(), "10.0s");
  EXPECT_EQ(cell(1, VoiceProfileListModel::DurationTextRole).toString(), "3.0s");
  EXPECT_TRUE(cell(0, VoiceProfileListModel::HasAudioFileRole).toBool());
  EXPECT_FALSE(cell(1, VoiceProfileListModel::HasAudioFileRole).toBool());
  EXPECT_EQ(voices().totalProfilesText(), "2");
  EXPECT_EQ(voices().storageUsedText(), VoiceProfileListModel::storageText(profiles->totalStorageBytes()));
  EXPECT_EQ(VoiceProfileListModel::storageText(0), "0 bytes");
  // 96,044 bytes is a 3 s WAV, 44 + 2 x 48,000. The unit is 1,000 bytes; dividing by 1,024 would
  // give 93.8.
  EXPECT_EQ(VoiceProfileListModel::storageText(96044), "96.0 kB");

  // A sample file removed after drawing: no file, nothing to play.
  fs::remove(*profiles->audioFileURL(a));
  // The role looks at the disk when it is read, so a file that goes missing shows without any
  // change to the profile.
  EXPECT_FALSE(cell(0, VoiceProfileListModel::HasAudioFileRole).toBool());
  voices().togglePlayback(QString::fromStdString(a.id.toString()));
  EXPECT_FALSE(player->loadedSessionId().has_value());

  EXPECT_TRUE(voices().warnings().isEmpty());
  store.setBool(common::keys::saveSessionAudio, false);
  store.setBool(common::keys::speakerDetectionEnabled, false);
  EXPECT_EQ(voices().warnings(), (QStringList{"\"Save Session Audio\" is currently disabled",
                                              "Speaker Detection is currently disabled"}));
}

TEST_F(VoicesList, DeleteAsksFirstAndCancelDeletesNothing) {
  const auto a = addProfile("Ann", sine(3.0));
  const auto id = QString::fromStdString(a.id.toString());
  voices().requestDelete(id);
  EXPECT_TRUE(window->property("showDeleteProfileConfirmation").toBool());
  EXPECT_EQ(voices().deleteMessage(), "Are you sure you want to delete the voice profile for \"Ann\"?");
  // Cancelling also forgets the held profile, which empties the message and leaves a later delete
  // action nothing to act on.
  voices().cancelDelete();
  EXPECT_FALSE(voices().hasProfileToDelete());
  EXPECT_EQ(voices().deleteMessage(), "");
  EXPECT_EQ(profiles->profiles().size(), 1u);

  voices().requestDelete(id);
  voices().deleteVoiceProfileAction();
  EXPECT_TRUE(profiles->profiles().empty());
  EXPECT_EQ(voices().count(), 0);
  EXPECT_FALSE(window->property("showDeleteProfileConfirmation").toBool());
  voices().deleteVoiceProfileAction();  // nothing held: only clears
  EXPECT_FALSE(voices().hasProfileToDelete());
}

// ---- the trimmer ----------------------------------------------------------

class VoicesTrimmer : public VoicesFixture {
 protected:
  // Opens the trimmer for a stored profile. A test that calls this several times uses each
  // reference only until the next call.
  AudioTrimmerModel& trim(const speakers::VoiceProfile& p) {
    voices().openTrimmer(QString::fromStdString(p.id.toString()));
    auto* t = voices().trimmer();
    EXPECT_NE(t, nullptr);
    return *t;
  }
};

TEST_F(VoicesTrimmer, EmptyOrUntrimmedOrShortCannotBeSaved) {
  const auto none = addProfile("None", std::nullopt);
  auto& empty = trim(none);
  EXPECT_FALSE(empty.isLoading());
  EXPECT_FALSE(empty.hasSamples());
  EXPECT_FALSE(empty.canPlay());
  EXPECT_FALSE(empty.canSave());
  EXPECT_FALSE(empty.selectionTooShort()) << "no warning without samples";

  // A file of 44 bytes or fewer holds nothing.
  const auto tiny = addProfile("Tiny", sine(1.0));
  // Truncating leaves exactly the size of a WAV header, with no room for a sample behind it.
  std::ofstream(*profiles->audioFileURL(tiny), std::ios::binary | std::ios::trunc) << std::string(44, 'x');
  EXPECT_FALSE(trim(tiny).hasSamples());

  auto& whole = trim(addProfile("Ten", sine(10.0)));
  EXPECT_TRUE(whole.hasSamples());
  EXPECT_FALSE(whole.canSave()) << "nothing trimmed";
  whole.setSpan({0.0005, 0.9995});
  EXPECT_FALSE(whole.canSave()) << "within 0.1 % of both ends";
  // 0.45 - 0.15 is 0.3 of ten seconds, exactly the shortest selection allowed.
  whole.setSpan({0.15, 0.45});
  EXPECT_EQ(whole.selectedText(), "Selected: 3.00s");
  // The 12 is the handle's width, so the pointer is at 0.3 of the strip. Following it would leave
  // 1.5 s; the end is held at 0.15 + 0.3 = 0.45 and the 3 s stay.
  whole.dragHandle(false, 12 + 480 * 0.3, 480);  // against the start: 0.15 + 0.3
  EXPECT_NEAR(whole.selectedDuration(), 3.0, 1e-9);

  auto& shortOne = trim(addProfile("Short", sine(2.5)));
  EXPECT_TRUE(shortOne.selectionTooShort());
  // 3 s out of 2.5 s is more than the whole strip, so even a drag to the middle cannot move the
  // start.
  shortOne.dragHandle(true, 12 + 240, 480);
  EXPECT_DOUBLE_EQ(shortOne.trimStart(), 0.0) << "pinned";
  EXPECT_FALSE(shortOne.canSave());
}

TEST_F(VoicesTrimmer, HandlesMovedDuringAHeldSaveStoreAgreeingWavAndDuration) {
  service->setReady(true);
  const auto p = addProfile("Ann", sine(10.0));
  auto& t = trim(p);
  t.setSpan({0.1, 0.6});
  EXPECT_TRUE(t.canSave());
  // Read before the save, because the later drag changes it. Half of ten seconds is about 80,000
  // samples, while the new span of 0.9 would be about 144,000, so a save that read the handles
  // late shows in the sizes below.
  const auto [first, last] = t.selectedRange();
  const std::size_t kept = last - first;
  service->hold();
  t.saveTrimmedProfile();
  // No waiting comes before this check: the first status is set before the call returns.
  EXPECT_EQ(t.processingStatus(), "Trimming audio...");
  ASSERT_TRUE(waitFor([&] { return service->extractionCount() == 1; }));
  t.setSpan({0.0, 0.9});  // the user goes on dragging
  service->release();
  ASSERT_TRUE(waitFor([&] { return voices().trimmer() == nullptr; }));
  // Looked up anew, since p is a copy from before the save.
  const auto* now = stored(p.id);
  ASSERT_NE(now, nullptr);
  const auto wav = profiles->audioFileURL(*now);
  ASSERT_TRUE(wav);
  EXPECT_EQ(fs::file_size(*wav), 44 + 2 * kept);
  EXPECT_DOUBLE_EQ(now->audioDuration, kept / 16000.0);
  EXPECT_EQ(now->embedding, service->embedding);
  EXPECT_EQ(service->lastSampleCount, kept);
}

TEST_F(VoicesTrimmer, CancelDuringTheSaveLeavesTheProfileUntouched) {
  service->setReady(true);
  const auto p = addProfile("Ann", sine(10.0));
  const auto wav = *profiles->audioFileURL(p);
  // Whole contents are compared, as a rewritten file could keep the same size.
  const std::string wavBefore = readBytes(wav);
  const std::string listBefore = readBytes(profilesFolder() / "profiles.json");
  auto& t = trim(p);
  t.setSpan({0.2, 0.7});
  service->hold();
  t.saveTrimmedProfile();
  ASSERT_TRUE(waitFor([&] { return service->extractionCount() == 1; }));
  t.cancel();
  EXPECT_EQ(voices().trimmer(), nullptr);
  service->release();
  waitFor([] { return false; }, std::chrono::seconds(1));  // the abandoned save runs out
  EXPECT_EQ(readBytes(wav), wavBefore);
  EXPECT_EQ(readBytes(profilesFolder() / "profiles.json"), listBefore);
  EXPECT_FALSE(window->showError());
}

TEST_F(VoicesTrimmer, AFailedSaveKeepsTheSheetAndTheProfile) {
  service->failure = true;
  const auto p = addProfile("Ann", sine(10.0));
  auto& t = trim(p);
  t.setSpan({0.2, 0.7});
  t.saveTrimmedProfile();
  ASSERT_TRUE(waitFor([&] { return window->showError(); }));
  EXPECT_EQ(window->errorMessage(), "Failed to save trimmed profile: Speaker diarization models are not loaded");
  EXPECT_EQ(voices().trimmer(), &t);
  EXPECT_FALSE(t.isProcessing());
  // Half of the sample was selected, so a save that had gone through would have stored 5.0.
  EXPECT_DOUBLE_EQ(stored(p.id)->audioDuration, 10.0);
}

TEST_F(VoicesTrimmer, PreviewFilesArePrivateAndGoWithTheSheet) {
  const auto p = addProfile("Ann", sine(10.0));
  auto& t = trim(p);
  t.setSpan({0.2, 0.6});
  t.playSelection();  // with or without a sound server, the file stays till closing
  ASSERT_EQ(t.previewFiles().size(), 1u);
  const fs::path file = t.previewFiles().front();
  EXPECT_EQ(file.parent_path(), trimPreviewFolder());
  struct stat st {};
  ASSERT_EQ(::stat(trimPreviewFolder().c_str(), &st), 0);
  // The mask drops the file-type bits that stat() puts in the same field. What remains is read,
  // write and search for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::file_size(file), 44 + 2 * (t.selectedRange().second - t.selectedRange().first));
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(file.filename().string().rfind("trim_preview_" + p.id.toString() + "_", 0), 0u);
  player->stop();
  t.playSelection();
  ASSERT_EQ(t.previewFiles().size(), 1u);
  EXPECT_FALSE(fs::exists(file)) << "the earlier preview went";
  // Copied as a path, because cancel() closes the trimmer that owns the list.
  const fs::path second = t.previewFiles().front();
  EXPECT_NE(second, file) << "a fresh name for each";
  t.cancel();
  EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace mirel::ui::settings::test
