#pragma once
// Movies a killed process left unfinished: each session's videos folder may
// hold ".recording_NNN.mp4.tmp-<hex>" files, written in fragments. At launch
// each is cut after its last complete fragment and renamed to the next free
// "recording_NNN.mp4" of its folder (never over an existing movie).
#include <filesystem>
#include <vector>

#include "base/uuid.h"

namespace mirel::screen {

struct RecoveredMovie {
  base::Uuid sessionId;
  std::filesystem::path movie;
  std::filesystem::path folder;
};

// Scans <sessions>/<UUID>/videos. A file with no complete fragment is
// removed; one that cannot be read is logged and left alone. Blocking
// (file I/O): run it on the task pool.
std::vector<RecoveredMovie> recoverInterruptedMovies(const std::filesystem::path& sessionsFolder);

// True when the folder holds at least one finished "recording_NNN.mp4".
bool folderHoldsMovie(const std::filesystem::path& folder);

}  // namespace mirel::screen
