/*
 * Checks the rules that need no server: which paths a pattern selects, which paths and repository
 * ids are accepted, and when progress is reported. The first three tests walk tables of input and
 * expected answer and print the failing input. The last two drive ProgressTracker by hand, with an
 * interval so long or so short that the timing of the run cannot change the outcome.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hub/glob_pattern.h"
#include "hub/hub_client.h"
#include "hub/transfer_progress.h"

namespace mirel::hub {
namespace {

TEST(HubRules, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // A pattern has to cover the whole path, which is why "config.json.bak" fails "*.json" and
  // "sub/config.json" fails "config.json". "*" may stand for nothing, as the empty path shows,
  // while "?" takes exactly one character. The parts between stars must come in order: "aXcYb" has
  // no "c" after its "b".
  const Case cases[] = {
      {"*.json", "config.json", true},
      {"*.json", "sub/a.json", true},  // "*" crosses folders
      {"*.json", "weights.npz", false},
      {"*.json", "config.json.bak", false},
      {"config.json", "config.json", true},
      {"config.json", "sub/config.json", false},
      {"weights.*", "weights.safetensors", true},
      {"large/*", "large/config.json", true},
      {"large/*", "large-v2/config.json", false},
      {"?.bin", "a.bin", true},
      {"?.bin", "ab.bin", false},
      {"*", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
  }
  // An empty list selects everything. This is the rule behind the downloads that pass {} to get a
  // whole repository.
  EXPECT_TRUE(matchesAny({}, "anything"));
  const std::vector<std::string> patterns = {"*.json", "weights.npz"};
  EXPECT_TRUE(matchesAny(patterns, "weights.npz"));
  EXPECT_FALSE(matchesAny(patterns, "weights.safetensors"));
}

TEST(HubRules, SafeRelativePaths) {
  struct Case {
    const char* path;
    bool safe;
  };
  // The path is judged part by part between slashes. "a..b" passes because the dots are inside a
  // name, while "a/../b" has a part that is just "..". Empty parts are refused too, which covers
  // "a//b", "a/" and the empty path.
  const Case cases[] = {
      {"config.json", true},  {"sub/dir/a.bin", true}, {"a..b", true},
      {"../x", false},        {"/etc/x", false},       {"a/../b", false},
      {"a//b", false},        {"a/", false},           {"", false},
      {".", false},           {"a/./b", false},        {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HubClient::isSafeRelativePath(c.path), c.safe) << c.path;
}

TEST(HubRules, RepositoryIdentifiers) {
  struct Case {
    const char* repo;
    bool valid;
  };
  // Exactly one slash with a name on each side. Two dots in a row are refused even inside a name,
  // so "owner/a..b" fails here although "a..b" passes as a file path.
  const Case cases[] = {
      {"mlx-community/whisper-base-mlx", true}, {"openai/whisper-small.en", true}, {"A_b/c.d-e", true},
      {"owner", false},                          {"owner/name/extra", false},       {"../x", false},
      {"owner/..", false},                       {"owner/a..b", false},             {"own er/name", false},
      {"/name", false},                          {"owner/", false},                 {"owner\\name/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HubClient::isValidRepoId(c.repo), c.valid) << c.repo;
}

TEST(HubRules, ProgressIsThrottledButAlwaysEnds) {
  std::vector<TransferProgress> reports;
  // With an interval of an hour no report can fall due while the test runs, so the only one left
  // is the one finish() sends.
  ProgressTracker tracker(1000, [&](const TransferProgress& p) { reports.push_back(p); }, std::chrono::hours(1));
  for (int i = 0; i < 50; ++i) tracker.add(10);
  // 50 calls of 10 make 500 bytes; taking back 100 leaves 400, and adding them again gives 500.
  // The bytes of a discarded attempt are thus not counted twice.
  tracker.takeBack(100);
  tracker.add(100);
  tracker.finish();
  // A second finish() must stay silent, so that callers may end a transfer on more than one path.
  tracker.finish();
  ASSERT_EQ(reports.size(), 1u) << "nothing within the interval but the final report";
  // Only 500 bytes were added, yet the final report shows the full 1000: finish() raises the count
  // to the total.
  EXPECT_EQ(reports.back().completedBytes, 1000u);
  EXPECT_DOUBLE_EQ(reports.back().fraction(), 1.0);

  reports.clear();
  ProgressTracker eager(1000, [&](const TransferProgress& p) { reports.push_back(p); }, std::chrono::milliseconds(0));
  eager.add(250);
  eager.add(250);
  ASSERT_EQ(reports.size(), 2u);
  // No finish() here: with no interval each add() reports at once, first 250 of 1000 and then 500
  // of 1000, which is 0.5.
  EXPECT_DOUBLE_EQ(reports[1].fraction(), 0.5);
}

TEST(HubRules, EmptyTransferEndsComplete) {
  // Starts outside the range of a fraction, so a finish() that reports nothing fails the check.
  // With a total of zero a plain division would have no meaning, and the fraction is set to 1.0.
  double last = -1;
  ProgressTracker tracker(0, [&](const TransferProgress& p) { last = p.fraction(); });
  tracker.finish();
  EXPECT_DOUBLE_EQ(last, 1.0);
}

}  // namespace
}  // namespace mirel::hub
