#pragma once
// A transcription model the user added: a local folder, or a repository on
// the model hub with the folder (variant) inside it. Kept as one JSON array
// in custom_models.json in the application data folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"

namespace mirel::transcription {

struct CustomModelDefinition {
  std::string id;           // "custom-" + 8 lower-case hex digits
  std::string displayName;
  std::string repoId;       // empty for a local folder
  std::string variant;      // empty for a local folder
  std::string sizeHint;     // "Local", the user's text, or "Unknown"
  std::optional<std::string> localPath;

  friend bool operator==(const CustomModelDefinition&, const CustomModelDefinition&) = default;
};

inline constexpr std::string_view kCustomModelIdPrefix = "custom-";

// "custom-" + the first eight characters of the UUID's text, lower-cased.
std::string makeCustomModelId(const base::Uuid& uuid);
bool isCustomModelId(std::string_view id);

// Compact JSON; "localPath" only when present.
std::string encodeCustomModels(const std::vector<CustomModelDefinition>& list);
// The list, or nullopt with `error` set when the text is not an array of
// objects with the five required string members (and an optional string
// "localPath").
std::optional<std::vector<CustomModelDefinition>> decodeCustomModels(std::string_view text,
                                                                      std::string& error);

// What a user may type: "owner/name" from [A-Za-z0-9._-], no "..".
bool isValidCustomRepoId(const std::string& repoId);
// A folder inside the repository: relative, no ".", ".." or empty parts, no "\".
bool isValidCustomVariant(const std::string& variant);

}  // namespace mirel::transcription
