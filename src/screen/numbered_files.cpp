/*
 * Lists a folder's names, reads the digits of those that match a prefix and an extension, and
 * builds the name for a number the caller counts on from the highest.
 */
#include "screen/numbered_files.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace mirel::screen {

std::int64_t highestNumber(const std::vector<std::string>& names, std::string_view prefix, std::string_view extension) {
  std::int64_t highest = 0;
  for (const std::string& name : names) {
    // Leaves room for at least one digit and keeps prefix and extension from overlapping in a
    // short name.
    if (name.size() <= prefix.size() + extension.size()) continue;
    if (!std::string_view(name).starts_with(prefix) || !std::string_view(name).ends_with(extension)) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - extension.size());
    // Eighteen digits fit std::int64_t, so std::stoll cannot overflow; longer numbers are skipped.
    if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    highest = std::max<std::int64_t>(highest, std::stoll(std::string(digits)));
  }
  return highest;
}

std::string numberedName(std::string_view prefix, std::int64_t number, std::string_view extension) {
  char digits[32];
  // Three is a minimum width: 7 gives 007, 1000 stays 1000.
  std::snprintf(digits, sizeof(digits), "%03lld", static_cast<long long>(number));
  return std::string(prefix) + digits + std::string(extension);
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

}  // namespace mirel::screen
