// The software notices: the loader's candidate order and fallbacks, and the
// shipped file against what the application really links.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "common/third_party_notices.h"
#include "common/utf8_text_file.h"
#include "support/temp_env.h"

namespace mirel::common {
namespace {

namespace fs = std::filesystem;

TEST(ThirdPartyNotices, TheFirstCandidateThatReadsAsUtf8Wins) {
  test::TempDir dir;
  const fs::path missing = dir.path() / "missing.txt";
  const fs::path latin1 = dir.path() / "latin1.txt";
  const fs::path good = dir.path() / "good.txt";
  const fs::path other = dir.path() / "other.txt";
  const fs::path folder = dir.path() / "folder.txt";
  test::writeFile(latin1, "Caf\xe9 notices");
  test::writeFile(good, "Library: Qt \xc3\xa9\n");
  test::writeFile(other, "second good");
  fs::create_directories(folder);
  const std::string fallback(kSoftwareNoticesUnavailable);
  struct Case {
    const char* what;
    std::vector<fs::path> candidates;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not UTF-8 first", {latin1, good}, "Library: Qt \xc3\xa9\n"},
      {"missing first", {missing, good, other}, "Library: Qt \xc3\xa9\n"},
      {"a folder is no file", {folder, other}, "second good"},
      {"none readable", {missing, latin1, folder}, fallback},
      {"no candidates", {}, fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(loadThirdPartyNotices(c.candidates), c.expected) << c.what;
  EXPECT_EQ(fallback, "Software notices unavailable. Please reinstall Mirel.");
}

TEST(ThirdPartyNotices, TheOverrideNamesTheCandidatesAndTheDefaultFindsTheShippedFile) {
  test::TempDir dir;
  test::writeFile(dir.path() / "n.txt", "override");
  setThirdPartyNoticesCandidatesOverride(std::vector<fs::path>{dir.path() / "n.txt"});
  EXPECT_EQ(loadThirdPartyNotices(), "override");
  setThirdPartyNoticesCandidatesOverride(std::nullopt);
  // A test binary is no installed program: the installed candidate comes
  // first but is absent, and the source tree's copy answers.
  const auto candidates = thirdPartyNoticesCandidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].filename(), "THIRD_PARTY_NOTICES.txt");
  EXPECT_EQ(candidates[0].parent_path().filename(), "SoftwareNotices");
  EXPECT_EQ(loadThirdPartyNotices(), test::readFile(MIREL_NOTICES_SOURCE_FILE));
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},                  // é
      {"\xe2\x80\xa6", true},              // …
      {"\xf0\x9f\x98\x80", true},          // an emoji
      {"\xe9", false},                     // Latin-1 é
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xed\xa0\x80", false},             // a surrogate
      {"\xf4\x90\x80\x80", false},         // past U+10FFFF
      {"\xe2\x80", false},                 // cut short
      {"\x80", false},                     // a lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Every outside library the mirel target links (CMake's list, written at
// configure time) must have its entry in the shipped notices. A new
// dependency fails here until the notices name it and this table knows it.
TEST(ThirdPartyNotices, NameEveryLibraryTheApplicationLinks) {
  struct Rule {
    const char* linkItem;  // regular expression over one line of the list
    const char* library;   // its "Library:" line in the notices
  };
  const std::vector<Rule> rules = {
      {R"(Qt6?::.*)", "Qt"},
      {R"(mlx)", "MLX"},
      {R"(PkgConfig::FFMPEG.*|.*/lib(avformat|avcodec|avutil|swresample|swscale)\.so)", "FFmpeg"},
      {R"(Boost::.*)", "Boost"},
      {R"(CURL::libcurl)", "libcurl"},
      {R"(OpenSSL::.*)", "OpenSSL"},
      {R"(ZLIB::ZLIB)", "zlib"},
      {R"(nlohmann_json::nlohmann_json)", "nlohmann-json"},
      {R"(spdlog::spdlog)", "spdlog"},
      {R"(fmt::fmt)", "fmt"},
      {R"(mirel_sherpa|Mirel::SherpaOnnx)", "sherpa-onnx"},
      {R"(mirel_onnxruntime)", "ONNX Runtime"},
      {R"(PkgConfig::PCRE2|.*/libpcre2-8\.so)", "PCRE2"},
      {R"(ICU::.*|PkgConfig::ICU)", "ICU"},
      {R"(PkgConfig::PULSE|.*/libpulse\.so)", "PulseAudio client library (libpulse)"},
      {R"(PkgConfig::SOXR|.*/libsoxr\.so)", "soxr"},
      {R"(PkgConfig::FFTW3F|.*/libfftw3f\.so)", "FFTW"},
      {R"(PkgConfig::MIREL_OPENBLAS|.*/libopenblas\.so)", "OpenBLAS"},
      {R"(PkgConfig::TURBOJPEG|.*/libturbojpeg\.so)", "libjpeg-turbo"},
      {R"(PkgConfig::NOTIFY|.*/libnotify\.so)", "libnotify"},
      {R"(.*/lib(glib-2\.0|gobject-2\.0|gio-2\.0)\.so)", "GLib"},
      {R"(.*/libgdk_pixbuf-2\.0\.so)", "GdkPixbuf"},
      {R"(PkgConfig::SYSTEMD|.*/libsystemd\.so)", "libsystemd"},
      {R"(PkgConfig::PIPEWIRE|.*/libpipewire-0\.3\.so)", "PipeWire client library (libpipewire)"},
      {R"(PkgConfig::(X11_INPUT|XCB_INPUT|XCB_CAPTURE|XCB_SHELL)|.*/lib(X11|Xtst|xcb.*)\.so)", "X11 client libraries"},
      {R"(OpenGL::.*|WrapOpenGL::WrapOpenGL)", "libglvnd (OpenGL)"},
      {R"(Threads::Threads|dl|m|rt|-pthread|pthread)", "GNU C Library"},
      {R"(WrapAtomic::WrapAtomic|atomic|stdc\+\+fs)", "GCC runtime libraries"},
  };

  std::set<std::string> named;
  std::istringstream notices(test::readFile(MIREL_NOTICES_SOURCE_FILE));
  for (std::string line; std::getline(notices, line);) {
    if (line.rfind("Library: ", 0) == 0) named.insert(line.substr(9));
  }
  for (const auto& rule : rules) EXPECT_TRUE(named.contains(rule.library)) << "no entry for " << rule.library;

  std::istringstream linked(test::readFile(MIREL_LINKED_LIBRARIES_FILE));
  std::size_t items = 0;
  for (std::string item; std::getline(linked, item);) {
    if (item.empty()) continue;
    ++items;
    bool covered = false;
    for (const auto& rule : rules) covered = covered || std::regex_match(item, std::regex(rule.linkItem));
    EXPECT_TRUE(covered) << item << " is linked but THIRD_PARTY_NOTICES.txt (and this table) do not name it";
  }
  EXPECT_GT(items, 20u) << "the configure-time list looks empty";
  // Every entry carries its licence and where the text is published.
  const std::string text = test::readFile(MIREL_NOTICES_SOURCE_FILE);
  const std::regex entry(R"(Library: [^\n]+\n(Parts: [^\n]+\n)?Copyright: [^\n]+\nLicence: [^\n]+\nFull text: https://[^\n]+)");
  const auto count = std::distance(std::sregex_iterator(text.begin(), text.end(), entry), std::sregex_iterator());
  EXPECT_EQ(static_cast<std::size_t>(count), named.size());
  EXPECT_TRUE(isValidUtf8(text));
}

}  // namespace
}  // namespace mirel::common
