#pragma once
// The speaker label's menu as plain data: what a speaker of one session is
// called, how much of its voice the session holds, and the entries its menu
// offers. Pure; the view and the tests read the same entries.
#include <optional>
#include <string>
#include <vector>

#include "common/speaker_id.h"
#include "session/session.h"
#include "speakers/voice_profile.h"

namespace mirel::ui::popover {

// The session's name for the speaker, else "Speaker " and id + 1 (no
// overflow at the integer limit).
std::string speakerDisplayName(const session::Session& session, common::SpeakerId speakerId);
// "Speaker " and id + 1 whatever the speaker is called.
std::string speakerNumberName(common::SpeakerId speakerId);
// "%.1f" with a "." whatever the process locale.
std::string formatOneDecimal(double value);

struct SpeakerMenuEntry {
  enum class Kind { profile, divider, customName, createProfile, text };
  Kind kind = Kind::text;
  std::string text;
  std::string symbol;  // "" for none
  bool checked = false;
  friend bool operator==(const SpeakerMenuEntry&, const SpeakerMenuEntry&) = default;
};

struct SpeakerMenu {
  std::string displayName;
  // The "Change Speaker" submenu: profiles, a divider when there are any,
  // "Custom Name…".
  std::vector<SpeakerMenuEntry> changeSpeaker;
  // Below the divider; empty when voice profiles cannot be made here.
  std::vector<SpeakerMenuEntry> voiceProfile;
};

// `profiles` null: no profile store, so no profile entries and no
// voice-profile part.
SpeakerMenu buildSpeakerMenu(const session::Session& session, common::SpeakerId speakerId,
                             const std::vector<speakers::VoiceProfile>* profiles);

// Seconds of speech a voice profile needs at least.
inline constexpr double kMinVoiceProfileSeconds = 3.0;

}  // namespace mirel::ui::popover
