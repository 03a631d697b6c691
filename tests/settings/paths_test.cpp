/*
 * Checks which folder each lookup in `paths` gives for a given set of environment variables. Two
 * of the tests are tables: a row holds the variables' values and the path expected, the loop puts
 * the values in place through ScopedEnv, and the lookup is called while those objects live. An
 * empty optional stands for a variable that is not set, or for a lookup that finds no folder. The
 * last test goes one step further, to the store shared by the whole process, and follows one write
 * into its file.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include "base/settings_store.h"
#include "support/temp_env.h"

namespace mirel::base {
namespace {

using mirel::test::ScopedEnv;
using mirel::test::TempDir;
using OptPath = std::optional<std::filesystem::path>;

// The three folder lookups follow one rule and differ in the variable they read and in the part
// added under HOME, so a row per folder lets the same cases run for each.
struct XdgCase {
  const char* name;
  OptPath (*resolve)();
  const char* variable;
  const char* underHome;
};

const XdgCase kXdgFolders[] = {
    {"data", &paths::dataHome, "XDG_DATA_HOME", ".local/share"},
    {"config", &paths::configHome, "XDG_CONFIG_HOME", ".config"},
    {"cache", &paths::cacheHome, "XDG_CACHE_HOME", ".cache"},
};

struct EnvCase {
  const char* what;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  OptPath expected;
};

TEST(settingsPaths, XdgFoldersFollowTheXdgRules) {
  for (const auto& folder : kXdgFolders) {
    // Built anew for each folder, because the fallback rows need its own subfolder. For the cache,
    // a relative XDG value with HOME at /home/u gives /home/u/.cache, while an absolute XDG value
    // comes back as it is, with nothing added.
    const EnvCase cases[] = {
        {"absolute XDG value wins", "/srv/x", "/home/u", std::filesystem::path("/srv/x")},
        {"relative XDG value is ignored", "relative/x", "/home/u",
         std::filesystem::path("/home/u") / folder.underHome},
        {"empty XDG value is ignored", "", "/home/u", std::filesystem::path("/home/u") / folder.underHome},
        {"no XDG value falls back to HOME", std::nullopt, "/home/u",
         std::filesystem::path("/home/u") / folder.underHome},
        {"absolute XDG value needs no HOME", "/srv/x", std::nullopt, std::filesystem::path("/srv/x")},
        {"neither XDG nor HOME", std::nullopt, std::nullopt, std::nullopt},
        {"relative XDG and no HOME", "x", std::nullopt, std::nullopt},
        {"relative HOME is no home", std::nullopt, "home/u", std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(folder.name) + ": " + c.what);
      ScopedEnv xdg(folder.variable, c.xdg);
      ScopedEnv home("HOME", c.home);
      EXPECT_EQ(folder.resolve(), c.expected);
    }
  }
}

TEST(settingsPaths, ApplicationFoldersSitUnderTheXdgFolders) {
  ScopedEnv data("XDG_DATA_HOME", "/d");
  ScopedEnv config("XDG_CONFIG_HOME", "/c");
  EXPECT_EQ(paths::applicationDataDirectory(), std::filesystem::path("/d/Mirel"));
  EXPECT_EQ(paths::configDirectory(), std::filesystem::path("/c/Mirel"));

  // These two overlap the objects above. The relative "c" counts as no value, so the folder is
  // built from HOME: /h, then .config, then Mirel.
  ScopedEnv relativeConfig("XDG_CONFIG_HOME", "c");
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(paths::configDirectory(), std::filesystem::path("/h/.config/Mirel"));
}

TEST(settingsPaths, ApplicationFoldersUnavailableWithoutAnyBase) {
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  // HOME has to go as well, since both folders would otherwise fall back to it.
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(paths::homeDirectory(), std::nullopt);
  EXPECT_EQ(paths::applicationDataDirectory(), std::nullopt);
  EXPECT_EQ(paths::configDirectory(), std::nullopt);
}

TEST(settingsPaths, HubCacheFollowsHfHomeThenTheCacheFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> hfHome, xdgCache, home;
    OptPath expected;
  };
  // The order is HF_HOME, the XDG cache, then HOME. An absolute HF_HOME gets just "hub" added, but
  // a cache folder gets "huggingface/hub": with HF_HOME at "hf" and XDG_CACHE_HOME at "/cache" the
  // answer is /cache/huggingface/hub.
  const Case cases[] = {
      {"HF_HOME wins", "/models/hf", "/cache", "/h", std::filesystem::path("/models/hf/hub")},
      {"relative HF_HOME is ignored", "hf", "/cache", "/h", std::filesystem::path("/cache/huggingface/hub")},
      {"empty HF_HOME is ignored", "", "/cache", "/h", std::filesystem::path("/cache/huggingface/hub")},
      {"no HF_HOME uses the XDG cache", std::nullopt, "/cache", "/h",
       std::filesystem::path("/cache/huggingface/hub")},
      {"no XDG cache uses HOME", std::nullopt, std::nullopt, "/h",
       std::filesystem::path("/h/.cache/huggingface/hub")},
      {"HF_HOME alone is enough", "/models/hf", std::nullopt, std::nullopt,
       std::filesystem::path("/models/hf/hub")},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"only relative values", "hf", "cache", "h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv hf("HF_HOME", c.hfHome);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdgCache);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(paths::hubCacheDirectory(), c.expected);
  }
}

// The only test that touches the process-wide store: it must be created on
// first use from the environment of that moment.
TEST(settingsPaths, StandardStoreLivesInTheConfigFolderOfFirstUse) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  SettingsStore& store = SettingsStore::standard();
  const auto expected = dir.path() / "Mirel" / "settings.json";
  // Ends the test on a mismatch, because the write below would then land in some other settings
  // file.
  ASSERT_EQ(store.file(), expected);
  // The same address shows that a second call hands out the store already made.
  EXPECT_EQ(&SettingsStore::standard(), &store);

  store.setString("standardProbe", "written");
  EXPECT_EQ(nlohmann::json::parse(mirel::test::readFile(expected)),
            nlohmann::json({{"standardProbe", "written"}}));
}

}  // namespace
}  // namespace mirel::base
