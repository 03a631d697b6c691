// One key as a QML property over a real store: typed reads with the
// window's defaults, typed writes, and change signals on the main thread.
#include "ui/settings/setting_binding.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cmath>
#include <limits>
#include <thread>

#include "base/manual_main_queue.h"
#include "support/temp_env.h"
#include "ui/settings/window_defaults.h"

namespace mirel::ui::settings {
namespace {

// Each test gets its own settings file. A binding made here refers to the fixture's store and
// queue, so it must not outlive them; the tests keep theirs in local variables.
class Binding : public ::testing::Test {
 protected:
  mirel::test::TempDir dir;
  base::SettingsStore store{dir.path() / "settings.json"};
  base::ManualMainQueue queue;

  std::unique_ptr<SettingBinding> make(std::string_view key) {
    return std::make_unique<SettingBinding>(store, queue, std::string(key), windowDefault(key));
  }
};

TEST_F(Binding, UnwrittenKeysReadTheWindowDefaultsOfTheirType) {
  // No registration here: every key falls back to the window's own value.
  const struct {
    const char* key;
    QVariant expected;
  } cases[] = {
      {"dictateEnabled", true},
      {"hotkeyDisplay", QString::fromUtf8("\u2303\u2325 Space")},
      {"voxtralRepetitionWindow", QVariant::fromValue<qint64>(30)},
      {"diarizationClusteringThreshold", 0.6},
      {"diarizationMinSpeakers", QVariant::fromValue<qint64>(0)},
      {"diarizationMinSegmentDuration", 1.0},
      {"silenceThreshold", 0.008},
      {"autoGenerateTags", true},
  };
  for (const auto& c : cases) {
    auto b = make(c.key);
    EXPECT_EQ(b->value(), c.expected) << c.key;
    // QVariant can call numbers of different types equal, so the type is checked separately: an
    // int of 30 would pass the line above where a qint64 is wanted.
    EXPECT_EQ(b->value().typeId(), c.expected.typeId()) << c.key;
  }
}

TEST_F(Binding, WritesStoreTheKeysTypeAtOnce) {
  auto window = make("voxtralRepetitionWindow");
  window->setValue(37.9);  // a slider's double: truncated
  EXPECT_EQ(store.storedValue("voxtralRepetitionWindow"), base::SettingsStore::Value(std::int64_t{37}));
  // Truncation goes towards zero, so -2.7 becomes -2; rounding down would give -3.
  window->setValue(-2.7);
  EXPECT_EQ(store.integer("voxtralRepetitionWindow"), -2);
  auto bigrams = make("voxtralMaxConsecutiveBigrams");
  // A whole double must still be stored as an integer, because the stored value is compared
  // together with its type.
  bigrams->setValue(1.0);
  EXPECT_EQ(store.storedValue("voxtralMaxConsecutiveBigrams"), base::SettingsStore::Value(std::int64_t{1}));
  auto language = make("selectedLanguage");
  language->setValue(QStringLiteral("de"));
  // A second store on the same file sees the value only if setValue() has already written it to
  // disk.
  base::SettingsStore reread(dir.path() / "settings.json");
  EXPECT_EQ(reread.string("selectedLanguage"), "de");
  auto dictate = make("dictateEnabled");
  dictate->setValue(false);
  EXPECT_EQ(store.storedValue("dictateEnabled"), base::SettingsStore::Value(false));
}

TEST_F(Binding, NonFiniteAndOutOfRangeNumbersAreNotStored) {
  auto threshold = make("silenceThreshold");
  auto window = make("voxtralRepetitionWindow");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    threshold->setValue(bad);
    window->setValue(bad);
  }
  // Finite, but far above the largest 64-bit integer of about 9.2e18, so converting it would be
  // undefined behaviour.
  window->setValue(1e300);
  EXPECT_FALSE(store.hasStoredValue("silenceThreshold"));
  EXPECT_FALSE(store.hasStoredValue("voxtralRepetitionWindow"));
}

TEST_F(Binding, UnusableStoredValuesReadAsMissing) {
  store.setString("silenceThreshold", "loud");
  store.setString("dictateEnabled", "yes");
  EXPECT_EQ(make("silenceThreshold")->value(), 0.008);
  EXPECT_EQ(make("dictateEnabled")->value(), true);
  // A double under an integer key is usable, unlike the strings above: 45.8 reads as 45, not as
  // the default of 30.
  store.setDouble("voxtralRepetitionWindow", 45.8);
  EXPECT_EQ(make("voxtralRepetitionWindow")->value(), QVariant::fromValue<qint64>(45));
}

TEST_F(Binding, SteppedValuesLandOnTheGrid) {
  auto duration = make("minimumSpeechDuration");
  // The second argument is the number of steps per unit: 0.35000000000000003 times 20 rounds to 7,
  // and 7 / 20.0 is the stored value.
  duration->setSteppedValue(0.1 + 5 * 0.05, 20);  // 0.35000000000000003 from a slider
  EXPECT_EQ(store.doubleValue("minimumSpeechDuration"), 7 / 20.0);
  auto threshold = make("silenceThreshold");
  // 0.019999999 times 200 is 3.9999998, which has to be rounded to 4; truncation would land one
  // step lower.
  threshold->setSteppedValue(0.019999999, 200);
  EXPECT_EQ(store.doubleValue("silenceThreshold"), 4 / 200.0);
}

TEST_F(Binding, ChangesFromAnotherThreadSignalOnTheMainQueue) {
  auto dictate = make("dictateEnabled");
  QSignalSpy spy(dictate.get(), &SettingBinding::valueChanged);
  store.setBool("stealthModeEnabled", true);  // another key: nothing
  // join() ensures that the write is finished before the count is read, so a count of 0 means that
  // the signal is waiting in the queue.
  std::thread([&] { store.setBool("dictateEnabled", false); }).join();
  EXPECT_EQ(spy.count(), 0) << "not on the writing thread";
  queue.runPending();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(dictate->value(), false);
  // On the main thread the signal comes at once.
  dictate->setValue(true);
  EXPECT_EQ(spy.count(), 2);
  // Running the queue must not deliver the direct change a second time.
  queue.runPending();
  EXPECT_EQ(spy.count(), 2);
}

TEST_F(Binding, AHopQueuedForADestroyedBindingDoesNothing) {
  auto dictate = make("dictateEnabled");
  std::thread([&] { store.setBool("dictateEnabled", false); }).join();
  dictate.reset();
  // The hop is still in the queue and does run, as the count of 1 shows, so it has to notice by
  // itself that its binding is gone.
  EXPECT_EQ(queue.runPending(), 1u);
}

}  // namespace
}  // namespace mirel::ui::settings
