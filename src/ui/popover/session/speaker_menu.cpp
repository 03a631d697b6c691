/*
 * Names a session's speakers and builds the entries of a speaker's menu from the session and the
 * profile list. The display name is worked out first, because it also decides which profile gets
 * the checkmark. The voice-profile part then depends on a profile list being given, on the session
 * having audio and segments, and last on the speaking time.
 */
#include "ui/popover/session/speaker_menu.h"

#include <charconv>
#include <cstdint>

namespace mirel::ui::popover {

std::string speakerNumberName(common::SpeakerId speakerId) {
  // Counted in unsigned arithmetic: the largest id still gets its successor.
  if (speakerId >= 0) return "Speaker " + std::to_string(static_cast<std::uint64_t>(speakerId) + 1);
  // Only negative ids arrive here, so adding 1 cannot overflow; -1 gives "Speaker 0".
  return "Speaker " + std::to_string(speakerId + 1);
}

std::string speakerDisplayName(const session::Session& session, common::SpeakerId speakerId) {
  if (auto it = session.speakerNames.find(speakerId); it != session.speakerNames.end()) return it->second;
  return speakerNumberName(speakerId);
}

std::string formatOneDecimal(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  // Fixed notation writes out every digit, so a value such as 1e70 does not fit the 64 characters
  // and reads "0.0".
  if (ec != std::errc()) return "0.0";
  return std::string(buffer, end);
}

SpeakerMenu buildSpeakerMenu(const session::Session& session, common::SpeakerId speakerId,
                             const std::vector<speakers::VoiceProfile>* profiles) {
  using Kind = SpeakerMenuEntry::Kind;
  SpeakerMenu menu;
  menu.displayName = speakerDisplayName(session, speakerId);
  if (profiles) {
    for (const auto& profile : *profiles) {
      // Matched by name alone, so profiles that share the displayed name are all checked.
      const bool checked = profile.name == menu.displayName;
      menu.changeSpeaker.push_back({Kind::profile, profile.name, checked ? "checkmark" : "", checked});
    }
    if (!profiles->empty()) menu.changeSpeaker.push_back({Kind::divider, "", "", false});
  }
  menu.changeSpeaker.push_back({Kind::customName, "Custom Name…", "pencil", false});
  if (!profiles) return menu;

  const bool hasVoiceData = session.audioFilePath.has_value() && session.speakerSegments.has_value();
  if (!hasVoiceData) {
    menu.voiceProfile.push_back(
        {Kind::text, "Enable \"Save Session Audio\" in settings to create voice profiles", "", false});
    return menu;
  }
  const double seconds = session.speakingTime(speakerId);
  const std::string shown = formatOneDecimal(seconds);
  // The unrounded time decides: 2.96 seconds is still too little, although the text shows it as
  // 3.0s.
  if (seconds >= kMinVoiceProfileSeconds) {
    menu.voiceProfile.push_back({Kind::createProfile, "Create Voice Profile", "person.crop.circle.badge.plus", false});
  } else {
    menu.voiceProfile.push_back({Kind::text, "Not enough audio (" + shown + "s, need 3s+)", "", false});
  }
  menu.voiceProfile.push_back({Kind::text, "Total speaking time: " + shown + "s", "", false});
  return menu;
}

}  // namespace mirel::ui::popover
