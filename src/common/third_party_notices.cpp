/*
 * Finds the notices document by building an ordered list of paths and returning the text of the
 * first one that reads, or a fixed message when none does. The no-argument load feeds that list to
 * the other overload, and an override, once set, replaces the whole search.
 */
#include "common/third_party_notices.h"

#include <mutex>

#include "common/utf8_text_file.h"

#ifndef MIREL_RESOURCES_SOURCE_DIR
#define MIREL_RESOURCES_SOURCE_DIR ""
#endif

namespace mirel::common {

namespace fs = std::filesystem;

namespace {

const fs::path kNoticesFile = fs::path("SoftwareNotices") / "THIRD_PARTY_NOTICES.txt";

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::vector<fs::path>>& overrideCandidates() {
  static std::optional<std::vector<fs::path>> candidates;
  return candidates;
}

}  // namespace

std::vector<fs::path> thirdPartyNoticesCandidates() {
  {
    // The lock is held until the list has been copied, so a setter on another thread cannot
    // replace it halfway through.
    std::lock_guard lock(overrideMutex());
    if (overrideCandidates()) return *overrideCandidates();
  }
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Two parent steps drop the program name and its folder: /opt/app/bin/prog leads to
  // /opt/app/share/mirel.
  if (!ec && !exe.empty()) out.push_back(exe.parent_path().parent_path() / "share" / "mirel" / kNoticesFile);
  if (!std::string_view(MIREL_RESOURCES_SOURCE_DIR).empty()) {
    out.push_back(fs::path(MIREL_RESOURCES_SOURCE_DIR) / kNoticesFile);
  }
  return out;
}

void setThirdPartyNoticesCandidatesOverride(std::optional<std::vector<fs::path>> candidates) {
  std::lock_guard lock(overrideMutex());
  overrideCandidates() = std::move(candidates);
}

std::string loadThirdPartyNotices(const std::vector<fs::path>& candidates) {
  for (const auto& file : candidates) {
    if (auto text = readUtf8TextFile(file)) return std::move(*text);
  }
  return std::string(kSoftwareNoticesUnavailable);
}

std::string loadThirdPartyNotices() { return loadThirdPartyNotices(thirdPartyNoticesCandidates()); }

}  // namespace mirel::common
