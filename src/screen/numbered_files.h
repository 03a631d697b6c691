#pragma once
// Names of the numbered files of a session folder: "recording_001.mp4",
// "screenshot_1000.jpg". A new file numbers on from the highest number in
// use, so an existing file is never overwritten.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::screen {

// The highest N of the names exactly "<prefix><digits><extension>" (case
// matters); 0 when there is none.
std::int64_t highestNumber(const std::vector<std::string>& names, std::string_view prefix, std::string_view extension);

// "<prefix>%03d<extension>".
std::string numberedName(std::string_view prefix, std::int64_t number, std::string_view extension);

// The names in a folder; a folder that cannot be listed is empty.
std::vector<std::string> folderNames(const std::filesystem::path& folder);

}  // namespace mirel::screen
