#include "session/session.h"

#include <filesystem>
#include <system_error>

#include "session/unicode_text.h"

namespace mirel::session {

std::string Session::fullTranscript() const {
  if (segments.empty()) return {};

  std::set<std::int64_t> speakers;
  for (const auto& segment : segments) {
    if (segment.speakerId) speakers.insert(*segment.speakerId);
  }
  const bool labelled = speakers.size() >= 2;

  std::string result;
  std::optional<std::int64_t> previousSpeaker;
  for (const auto& segment : segments) {
    if (labelled && segment.speakerId && previousSpeaker != segment.speakerId) {
      if (!result.empty()) result += "\n\n";
      result += '[';
      if (auto named = speakerNames.find(*segment.speakerId); named != speakerNames.end()) {
        result += named->second;
      } else {
        result += "Speaker " + std::to_string(*segment.speakerId + 1);
      }
      result += "]\n";
      previousSpeaker = segment.speakerId;
    } else {
      if (!result.empty()) result += ' ';
      // A segment without a speaker continues the block and keeps the previous one.
      if (segment.speakerId) previousSpeaker = segment.speakerId;
    }
    result += segment.text;
  }
  return result;
}

std::int64_t Session::wordCount() const {
  std::int64_t words = 0;
  for (const auto& segment : segments) words += static_cast<std::int64_t>(text::wordCount(segment.text));
  return words;
}

bool Session::hasVideo() const {
  if (videoFolderPath) {
    std::error_code ec;
    std::filesystem::directory_iterator it(*videoFolderPath, ec);
    if (!ec) {
      bool found = false;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".mp4") found = true;
      }
      if (!ec) return found;
    }
  }
  return videoFilePath.has_value();
}

double Session::speakingTime(std::int64_t speakerId) const {
  if (!speakerSegments) return 0;
  double total = 0;
  for (const auto& turn : *speakerSegments) {
    if (turn.speakerId == speakerId) total += turn.endTime - turn.startTime;
  }
  return total;
}

}  // namespace mirel::session
