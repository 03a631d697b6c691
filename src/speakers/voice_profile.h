#pragma once
// A named voice: the embedding made from a recorded sample, and that sample
// stored as <ID>.wav beside profiles.json.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace mirel::speakers {

struct VoiceProfile {
  base::Uuid id;
  std::string name;
  std::chrono::system_clock::time_point createdAt;
  std::chrono::system_clock::time_point updatedAt;
  std::vector<float> embedding;
  std::optional<std::string> audioFileName;  // a name inside the profile folder, never a path
  double audioDuration = 0;                  // seconds, as the caller stated it

  // Identity is the id alone.
  friend bool operator==(const VoiceProfile& a, const VoiceProfile& b) { return a.id == b.id; }
};

}  // namespace mirel::speakers
