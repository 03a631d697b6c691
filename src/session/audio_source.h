#pragma once
// Where a session's audio came from. The first three cases are also the
// capture choices; the file form writes a case by its name.
#include <optional>
#include <string_view>

namespace mirel::session {

enum class AudioSource { microphone, systemAudio, systemAudioAndMicrophone, manual, audioImport };

inline constexpr AudioSource kAllAudioSources[] = {
    AudioSource::microphone, AudioSource::systemAudio, AudioSource::systemAudioAndMicrophone,
    AudioSource::manual, AudioSource::audioImport};

constexpr std::string_view audioSourceName(AudioSource source) {
  switch (source) {
    case AudioSource::microphone: return "microphone";
    case AudioSource::systemAudio: return "systemAudio";
    case AudioSource::systemAudioAndMicrophone: return "systemAudioAndMicrophone";
    case AudioSource::manual: return "manual";
    case AudioSource::audioImport: return "audioImport";
  }
  return {};
}

// The case with this exact name, or nullopt.
constexpr std::optional<AudioSource> audioSourceFromName(std::string_view name) {
  for (AudioSource source : kAllAudioSources) {
    if (audioSourceName(source) == name) return source;
  }
  return std::nullopt;
}

}  // namespace mirel::session
