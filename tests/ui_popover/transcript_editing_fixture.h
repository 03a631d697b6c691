/*
 * Builds stored sessions for tests and gives access to the files behind them. make() appends the
 * segments through the store one by one, then adds the speaker segments and audio path in a second
 * save. The path and byte helpers take the id of the session it returns.
 */
#pragma once
// Sessions with speakers for the transcript editor and the speaker sheets:
// made through the real store in the popover fixture's temporary folder.
#include <fstream>
#include <sstream>

#include "popover_fixture.h"

namespace mirel::test {

struct SegmentSpec {
  std::string text;
  std::optional<common::SpeakerId> speaker;
  double start = 0, end = 0;
};

class EditingFixture : public PopoverFixture {
 public:
  explicit EditingFixture(bool llmEnabled = false) : PopoverFixture(llmEnabled) {}

  session::Session make(const std::string& name, const std::vector<SegmentSpec>& segments,
                        std::optional<std::vector<session::SpeakerSegment>> speakerSegments = std::nullopt,
                        std::optional<std::string> audioPath = std::nullopt) {
    auto s = store->createSession(name, session::AudioSource::microphone);
    for (const auto& spec : segments) {
      session::TranscriptSegment seg;
      seg.id = base::Uuid::random();
      seg.text = spec.text;
      seg.speakerId = spec.speaker;
      seg.startTime = spec.start;
      seg.endTime = spec.end;
      store->appendSegment(s.id, seg);
    }
    // The appends went to the store by id, so s is out of date here; saving it instead could lose
    // the segments.
    auto stored = *store->loadSession(s.id);
    stored.speakerSegments = std::move(speakerSegments);
    stored.audioFilePath = std::move(audioPath);
    store->saveSession(stored);
    return *store->loadSession(s.id);
  }

  std::filesystem::path fileOf(const base::Uuid& id) const {
    return dir.path() / "sessions" / (id.toString() + ".json.gz");
  }
  // The raw compressed bytes, for telling whether a file changed. A file that cannot be opened
  // gives an empty string.
  std::string bytesOf(const base::Uuid& id) const {
    std::ifstream in(fileOf(id), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

}  // namespace mirel::test
