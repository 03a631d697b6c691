#pragma once
// The application's own software notices: every library the program links
// or loads, with its licence and where the full text is published. Shipped as
// <prefix>/share/mirel/SoftwareNotices/THIRD_PARTY_NOTICES.txt and found as
// the licence documents are: from the running executable, else the source
// tree's copy for programs run from a build tree.
//
//   label.setText(loadThirdPartyNotices());   // the text, or the request to reinstall
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::common {

inline constexpr std::string_view kSoftwareNoticesUnavailable =
    "Software notices unavailable. Please reinstall Mirel.";

// The files tried, in order: the installed one, then the build tree's.
std::vector<std::filesystem::path> thirdPartyNoticesCandidates();
// Tests name their own candidates; nullopt restores the search.
void setThirdPartyNoticesCandidatesOverride(std::optional<std::vector<std::filesystem::path>> candidates);

// The first candidate that reads whole as UTF-8; a missing, unreadable or
// undecodable one is passed over without a word. None: the fallback line.
std::string loadThirdPartyNotices(const std::vector<std::filesystem::path>& candidates);
std::string loadThirdPartyNotices();

}  // namespace mirel::common
