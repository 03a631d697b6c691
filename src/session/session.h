#pragma once
// One recording, typed-in text or imported audio file with its transcript and
// everything learnt about it later. A plain value: copies share nothing.
//
// Identity is the id alone: two sessions with the same id are equal and hash
// alike whatever else they hold, so comparing lists of sessions compares ids
// in order (the store's change notifications rely on that).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "common/speaker_id.h"
#include "session/audio_source.h"
#include "session/speaker_segment.h"
#include "session/transcript_segment.h"

namespace mirel::session {

// The transcript layout of `Session::fullTranscript` over any segments and
// speaker names (the live transcript lays out its text by the same rule).
std::string transcriptText(const std::vector<TranscriptSegment>& segments,
                           const std::map<common::SpeakerId, std::string>& speakerNames);
// The same text appended to `out`, every segment text and speaker label
// passed through `appendPiece` (the search lower-cases them on the way).
using TextAppender = void (*)(std::string& out, std::string_view piece);
void appendTranscriptText(std::string& out, const std::vector<TranscriptSegment>& segments,
                          const std::map<common::SpeakerId, std::string>& speakerNames, TextAppender appendPiece);
// Words over the segments, as `Session::wordCount` counts them.
std::int64_t transcriptWordCount(const std::vector<TranscriptSegment>& segments);

struct Session {
  enum class ProcessingState { none, processing, completed };
  // What the user changed by hand; re-transcription asks before it replaces
  // any of it, and keeps a title the user gave.
  enum class UserEdit { name, speakers, tags, transcript };

  // Declared order is also the order of the file's coding keys.
  base::Uuid id;
  std::string name;
  Date createdAt;
  Date updatedAt;
  AudioSource audioSource = AudioSource::microphone;
  std::vector<TranscriptSegment> segments;
  bool isRecording = false;
  std::optional<std::string> videoFilePath;
  std::optional<std::string> videoFolderPath;
  std::optional<std::string> screenshotFolderPath;
  std::optional<std::string> summary;
  std::optional<std::string> summaryPromptRefinement;
  std::set<std::string> tags;
  ProcessingState processingState = ProcessingState::none;
  std::optional<std::string> processingStatus;
  std::optional<std::string> audioFilePath;
  std::optional<std::string> transcriptionModel;
  std::optional<std::vector<SpeakerSegment>> speakerSegments;
  std::map<common::SpeakerId, std::string> speakerNames;
  std::map<std::string, std::string> speakerSentiments;
  std::set<UserEdit> userEdits;  // stored only when not empty

  // The transcript as one text: speaker label lines only when two or more
  // distinct speaker ids occur; "Speaker <id + 1>" for a speaker without a name.
  std::string fullTranscript() const;
  // Words over all segments: runs of characters whose first code point is not
  // Unicode White_Space.
  std::int64_t wordCount() const;
  // A videos folder that can be listed decides alone (an entry ending in
  // exactly ".mp4"); otherwise whether videoFilePath is set. Touches the disk.
  bool hasVideo() const;
  // Seconds the speaker talks according to the diarization turns.
  double speakingTime(common::SpeakerId speakerId) const;

  friend bool operator==(const Session& a, const Session& b) { return a.id == b.id; }

  static constexpr std::string_view processingStateName(ProcessingState state) {
    switch (state) {
      case ProcessingState::none: return "none";
      case ProcessingState::processing: return "processing";
      case ProcessingState::completed: return "completed";
    }
    return {};
  }
  static constexpr std::string_view userEditName(UserEdit edit) {
    switch (edit) {
      case UserEdit::name: return "name";
      case UserEdit::speakers: return "speakers";
      case UserEdit::tags: return "tags";
      case UserEdit::transcript: return "transcript";
    }
    return {};
  }
  static constexpr std::optional<UserEdit> userEditFromName(std::string_view name) {
    for (auto edit : {UserEdit::name, UserEdit::speakers, UserEdit::tags, UserEdit::transcript}) {
      if (userEditName(edit) == name) return edit;
    }
    return std::nullopt;
  }
  static constexpr std::optional<ProcessingState> processingStateFromName(std::string_view name) {
    for (auto state : {ProcessingState::none, ProcessingState::processing, ProcessingState::completed}) {
      if (processingStateName(state) == name) return state;
    }
    return std::nullopt;
  }
};

}  // namespace mirel::session

template <>
struct std::hash<mirel::session::Session> {
  std::size_t operator()(const mirel::session::Session& s) const noexcept {
    return std::hash<mirel::base::Uuid>{}(s.id);
  }
};
