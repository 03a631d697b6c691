// Dictation hands the engine the family settings a recording hands it, read
// from the store by the delegate: Whisper's vocabulary before the batch
// transcription; Voxtral's decoding fields after the language, before the
// streaming session and again before the batch transcription.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/core/dictation_controller.h"
#include "app_core_fakes.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;
using transcription::TranscriptionEngineType;
using State = AppDelegate::DictationState;

// Runs real dictations through a DictationController whose host forwards to a real AppDelegate,
// and checks which settings reach the engine and when. Fake engines and their settings hooks write
// into one shared log, so the order of entries is the order of calls. Each test stores settings,
// installs the logging engines, builds the delegate, readies the engine, clears the log and only
// then creates the controller. A scripted key press, some audio and a release follow, after which
// the log is filtered by engine name and compared with the expected lines.
std::string formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The delegate's side of dictation, wired as the desktop shell wires it.
class DelegateHost : public DictationHost {
 public:
  explicit DelegateHost(std::weak_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}
  std::shared_ptr<transcription::TranscriptionEngine> engine() override { return d()->transcriptionEngine(); }
  session::TranscriptState& transcriptState() override { return *d()->transcriptState(); }
  void handleAudioLevel(float level, bool stealth) override { d()->handleAudioLevel(level, stealth); }
  void updateStatusIcon(StatusIcon icon) override { d()->updateStatusIcon(icon); }
  void refreshIdleInterface() override { d()->refreshNonRecordingUI(false); }
  // Any state other than idle counts as recording, so a recording that is not yet or no longer
  // capturing also makes dictation run beside it.
  bool isRecording() const override { return d()->recordingState() != AppDelegate::RecordingState::idle; }
  void reportDictation(State state, bool starting) override {
    d()->setDictationState(state);
    d()->setDictationStarting(starting);
  }
  // Returns a function and applies nothing itself. The settings take effect when the controller
  // calls it, so the moment of that call decides where they appear in the log.
  std::function<void()> engineSettings(bool whisperVocabulary) override {
    return d()->engineSettingsForDictation(whisperVocabulary);
  }

 private:
  // Locks afresh for each call and so does not keep the delegate alive. Callers use the result
  // unchecked: the delegate must exist for as long as the controller may call this host.
  std::shared_ptr<AppDelegate> d() const { return delegate_.lock(); }
  std::weak_ptr<AppDelegate> delegate_;
};

// One row of the table: an engine family, whether it streams, and the exact log lines a dictation
// must produce.
struct SettingsCase {
  const char* name;
  TranscriptionEngineType type;
  bool streams;
  std::vector<std::string> expected;  // the engine's settings, session and transcription calls, in order
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class DictationEngineSettings : public AppCoreTest, public ::testing::WithParamInterface<SettingsCase> {
 protected:
  // Engines whose settings hooks write into the shared call log, so their
  // order against the engine calls shows.
  void useLoggingEngines(bool streams) {
    // Replaces the fixture's engine creation and must be set before build(). The hooks are chosen
    // by type, so each family gets only its own, as the final check of the test relies on.
    realEngines = [this, streams](TranscriptionEngineType type, const std::optional<std::string>&) {
      const std::string name(transcription::rawValue(type));
      auto engine = std::make_shared<FakeEngine>(name, log);
      engine->streams = streams;
      engine->scriptText("dictated words");
      engines.push_back(engine);
      EngineBinding binding;
      binding.engine = engine;
      binding.type = type;
      // The hooks hold their own shared reference to the log and do not capture the fixture.
      auto calls = log;
      if (type == TranscriptionEngineType::voxtral) {
        binding.applyVoxtral = [calls, name](const VoxtralSettings& s) {
          // Absent optionals are written as -1, so a field that was not passed shows as a
          // mismatch. A full line reads "voxtral.settings 0.30 3.00 5 10": temperature, penalty,
          // window, bigrams.
          calls->add(name + ".settings " + formatted("%.2f", s.temperature) + " " +
                     formatted("%.2f", s.repetitionPenalty.value_or(-1)) + " " +
                     std::to_string(s.repetitionWindow.value_or(-1)) + " " +
                     std::to_string(s.maxConsecutiveBigrams.value_or(-1)));
        };
      }
      if (type == TranscriptionEngineType::whisper) {
        binding.applyVocabulary = [calls, name](const transcription::VocabularySettings& v) {
          // Logs the prompt's length and not its text, which is enough to show truncation:
          // "whisper.vocabulary 100 100 0.50" is limit, prompt length, temperature.
          calls->add(name + ".vocabulary " + std::to_string(v.maxLength) + " " + std::to_string(v.prompt.size()) +
                     " " + formatted("%.2f", v.temperature));
        };
      }
      return binding;
    };
  }

  void makeController() {
    // Needs the delegate, so build() has to run first. The controller gets only a plain pointer to
    // this host.
    host_ = std::make_unique<DelegateHost>(delegate);
    DictationController::Dependencies d;
    d.host = host_.get();
    d.queue = queue.get();
    d.settings = &settings;
    d.overlay = overlay;
    d.downloadOverlay = downloadOverlay;
    d.notices = notifications;
    d.microphoneAuthorization = microphone;
    // The microphone is made when the controller asks for it, so mic_ is null until a dictation
    // has started.
    d.makeMicrophoneCapture = [this] {
      mic_ = std::make_shared<ScriptedCapture>(log);
      return mic_;
    };
    d.output = [this](const std::string& text) { outputs_.push_back(text); };
    d.printLine = [](const std::string&) {};
    controller_ = DictationController::create(std::move(d));
  }

  // The engine calls this test is about, in the order the engine saw them.
  std::vector<std::string> settingsAndCalls(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : log->entries()) {
      // Settings lines carry values and are matched by their prefix; the engine calls must match
      // whole. Other log entries are dropped, so unrelated calls do not disturb the comparison.
      if (e.rfind(name + ".settings", 0) == 0 || e.rfind(name + ".vocabulary", 0) == 0 ||
          e == name + ".stream.start" || e == name + ".transcribe") {
        out.push_back(e);
      }
    }
    return out;
  }

  // Declared before the controller and so destroyed after it, which keeps the controller's plain
  // pointer valid.
  std::unique_ptr<DelegateHost> host_;
  std::shared_ptr<ScriptedCapture> mic_;
  std::vector<std::string> outputs_;
  std::shared_ptr<DictationController> controller_;
};

TEST_P(DictationEngineSettings, AreHandedOverBeforeTheEngineCallsTheyPrepare) {
  const SettingsCase& c = GetParam();
  settings.setBool(keys::dictateEnabled, true);
  settings.setBool(keys::hallucinationFilterEnabled, false);
  // Out of range everywhere, so the clamping shows.
  settings.setInteger(keys::maxVocabularyLength, 50);
  // Comes out as 0.50, the upper limit, while the length of 50 set above is raised to 100.
  settings.setDouble(keys::vocabularyTemperature, 0.8);
  // 300 characters are cut to 100, the raised limit.
  settings.setString(keys::vocabularyPrompt, std::string(300, 'k'));
  // This one is within range and arrives unchanged as 0.30; the three values below become 3.00, 5
  // and 10.
  settings.setDouble(keys::voxtralTemperature, 0.3);
  settings.setDouble(keys::voxtralRepetitionPenalty, 5.0);
  settings.setInteger(keys::voxtralRepetitionWindow, 2);
  settings.setInteger(keys::voxtralMaxConsecutiveBigrams, 20);
  useLoggingEngines(c.streams);
  build();
  delegate->ensureTranscriptionEngine(c.type);
  ASSERT_NE(engine(), nullptr);
  if (!engine()->isReady()) engine()->markReady();
  const std::string name(transcription::rawValue(c.type));
  // Drops what creating and readying the engine logged, so that only the dictation's own calls
  // remain.
  log->clear();
  makeController();

  controller_->handleDictateKeyDown();
  // The start is queued, so audio is delivered only once the controller reports that it records.
  ASSERT_TRUE(pump([&] { return controller_->state() == State::recording; }));
  for (int i = 0; i < 5; ++i) mic_->deliver(block(0.2f));
  controller_->handleDictateKeyUp();
  // Waits for the output as well as for idle, since the state is idle before a dictation too.
  ASSERT_TRUE(pump([&] { return controller_->state() == State::idle && !outputs_.empty(); }));

  EXPECT_EQ(outputs_, std::vector<std::string>{"dictated words"});
  EXPECT_EQ(settingsAndCalls(name), c.expected);
  // The settings belong to the family: the other hook is never asked.
  const std::string other = c.type == TranscriptionEngineType::whisper ? "voxtral" : "whisper";
  EXPECT_TRUE(settingsAndCalls(other).empty());
}

// The streaming row expects the same settings line twice, once before the session and once before
// the batch. If the second hand-over were dropped, only this row would notice. The name generator
// turns each row's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, DictationEngineSettings,
    ::testing::Values(
        SettingsCase{"whisperBatch", TranscriptionEngineType::whisper, false,
                     {"whisper.vocabulary 100 100 0.50", "whisper.transcribe"}},
        SettingsCase{"voxtralStreaming", TranscriptionEngineType::voxtral, true,
                     {"voxtral.settings 0.30 3.00 5 10", "voxtral.stream.start", "voxtral.settings 0.30 3.00 5 10",
                      "voxtral.transcribe"}},
        SettingsCase{"voxtralBatch", TranscriptionEngineType::voxtral, false,
                     {"voxtral.settings 0.30 3.00 5 10", "voxtral.transcribe"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses TEST_F on the parameterised fixture, so it runs once and has no row; calling GetParam()
// here would abort.
TEST_F(DictationEngineSettings, TheVocabularyIsReadWhenTheDictationIsTranscribed) {
  settings.setBool(keys::dictateEnabled, true);
  settings.setBool(keys::hallucinationFilterEnabled, false);
  useLoggingEngines(false);
  build();
  delegate->ensureTranscriptionEngine(TranscriptionEngineType::whisper);
  if (!engine()->isReady()) engine()->markReady();
  log->clear();
  makeController();

  controller_->handleDictateKeyDown();
  ASSERT_TRUE(pump([&] { return controller_->state() == State::recording; }));
  // A change made while the key is held reaches this dictation.
  settings.setString(keys::vocabularyPrompt, "Mirel, Voxtral");
  // Zero is not raised to the minimum of 100 as 50 was: it gives 500. The 14 in the expected line
  // is the full length of "Mirel, Voxtral", and 0.25 is within range.
  settings.setInteger(keys::maxVocabularyLength, 0);
  settings.setDouble(keys::vocabularyTemperature, 0.25);
  mic_->deliver(block(0.2f));
  controller_->handleDictateKeyUp();
  ASSERT_TRUE(pump([&] { return controller_->state() == State::idle && !outputs_.empty(); }));
  EXPECT_EQ(settingsAndCalls("whisper"),
            (std::vector<std::string>{"whisper.vocabulary 500 14 0.25", "whisper.transcribe"}));
}

}  // namespace
}  // namespace mirel::app::test
