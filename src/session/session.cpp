/*
 * Derives text, word counts, speaking time and video presence from a session's stored fields. The
 * transcript functions take segments and names directly, and the Session methods forward to them,
 * so a caller without a Session gets the same layout. Nothing is cached: each call walks the data
 * again.
 */
#include "session/session.h"

#include <filesystem>
#include <system_error>

#include "session/unicode_text.h"

namespace mirel::session {

std::string Session::fullTranscript() const { return transcriptText(segments, speakerNames); }

std::string transcriptText(const std::vector<TranscriptSegment>& segments,
                           const std::map<common::SpeakerId, std::string>& speakerNames) {
  std::string result;
  appendTranscriptText(result, segments, speakerNames,
                       [](std::string& out, std::string_view piece) { out.append(piece); });
  return result;
}

void appendTranscriptText(std::string& out, const std::vector<TranscriptSegment>& segments,
                          const std::map<common::SpeakerId, std::string>& speakerNames, TextAppender appendPiece) {
  if (segments.empty()) return;

  // Labels only with two or more distinct speaker ids.
  bool labelled = false;
  // Looks for a second distinct id and stops there. Segments without a speaker do not count, so
  // one known speaker among unknown ones gives no labels.
  std::optional<std::int64_t> firstSpeaker;
  for (const auto& segment : segments) {
    if (!segment.speakerId) continue;
    if (!firstSpeaker) {
      firstSpeaker = segment.speakerId;
    } else if (*segment.speakerId != *firstSpeaker) {
      labelled = true;
      break;
    }
  }

  // Separators depend on what this call has added, so text already in out does not cause a leading
  // space or blank line.
  const std::size_t start = out.size();
  std::optional<std::int64_t> previousSpeaker;
  for (const auto& segment : segments) {
    // With labels on, texts a, b, c, d from speakers 0, 0, none and 1 give "[Speaker 1]", then "a
    // b c", a blank line, "[Speaker 2]" and "d".
    if (labelled && segment.speakerId && previousSpeaker != segment.speakerId) {
      if (out.size() != start) out += "\n\n";
      out += '[';
      if (auto named = speakerNames.find(*segment.speakerId); named != speakerNames.end()) {
        appendPiece(out, named->second);
      } else {
        appendPiece(out, "Speaker " + std::to_string(*segment.speakerId + 1));
      }
      out += "]\n";
      previousSpeaker = segment.speakerId;
    } else {
      if (out.size() != start) out += ' ';
      // A segment without a speaker continues the block and keeps the previous one.
      if (segment.speakerId) previousSpeaker = segment.speakerId;
    }
    appendPiece(out, segment.text);
  }
}

std::int64_t Session::wordCount() const { return transcriptWordCount(segments); }

std::int64_t transcriptWordCount(const std::vector<TranscriptSegment>& segments) {
  std::int64_t words = 0;
  for (const auto& segment : segments) words += static_cast<std::int64_t>(text::wordCount(segment.text));
  return words;
}

bool Session::hasVideo() const {
  if (videoFolderPath) {
    std::error_code ec;
    std::filesystem::directory_iterator it(*videoFolderPath, ec);
    if (!ec) {
      // The result is held back until the listing has ended without error; a failure midway falls
      // through to videoFilePath even if an .mp4 entry was seen.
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

double Session::speakingTime(common::SpeakerId speakerId) const {
  // Without diarization the answer is 0, the same as for a speaker who has no turns.
  if (!speakerSegments) return 0;
  double total = 0;
  for (const auto& turn : *speakerSegments) {
    if (turn.speakerId == speakerId) total += turn.endTime - turn.startTime;
  }
  return total;
}

}  // namespace mirel::session
