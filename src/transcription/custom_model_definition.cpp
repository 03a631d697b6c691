/*
 * Makes and recognises the ids of custom models, and turns the model list into JSON text and back.
 * Decoding is all or nothing: the first bad entry sets `error` and drops the whole list. Both
 * directions spell out the same keys, so they must change together. Decoding doesn't apply the
 * repo id and variant checks at the end.
 */
#include "transcription/custom_model_definition.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "hub/hub_client.h"

namespace mirel::transcription {

std::string makeCustomModelId(const base::Uuid& uuid) {
  // Uuids that agree in these eight characters give the same id.
  std::string text = uuid.toString().substr(0, 8);
  // Takes unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::string(kCustomModelIdPrefix) + text;
}

bool isCustomModelId(std::string_view id) { return id.starts_with(kCustomModelIdPrefix); }

std::string encodeCustomModels(const std::vector<CustomModelDefinition>& list) {
  auto array = nlohmann::json::array();
  for (const auto& d : list) {
    nlohmann::json o = {{"id", d.id},
                        {"displayName", d.displayName},
                        {"repoId", d.repoId},
                        {"variant", d.variant},
                        {"sizeHint", d.sizeHint}};
    if (d.localPath) o["localPath"] = *d.localPath;
    array.push_back(std::move(o));
  }
  // Throws when a string isn't valid UTF-8, the library's default.
  return array.dump();
}

std::optional<std::vector<CustomModelDefinition>> decodeCustomModels(std::string_view text,
                                                                      std::string& error) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    error = std::string("The file is not valid JSON: ") + e.what();
    return std::nullopt;
  }
  if (!json.is_array()) {
    error = "The file does not hold a list of models";
    return std::nullopt;
  }
  std::vector<CustomModelDefinition> list;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto& o = json[i];
    if (!o.is_object()) {
      error = "Entry " + std::to_string(i) + " is not an object";
      return std::nullopt;
    }
    // Sets `error` itself, so callers only return. The pointer leads into `json`, hence the copies
    // below.
    auto member = [&](const char* key) -> const std::string* {
      auto it = o.find(key);
      if (it == o.end() || !it->is_string()) {
        error = "Entry " + std::to_string(i) + " has no text member \"" + key + "\"";
        return nullptr;
      }
      return it->get_ptr<const std::string*>();
    };
    CustomModelDefinition d;
    // The pairs point into `d`, which is filled in place. All five keys are required, but an empty
    // string passes.
    for (auto [key, field] : {std::pair{"id", &d.id}, std::pair{"displayName", &d.displayName},
                              std::pair{"repoId", &d.repoId}, std::pair{"variant", &d.variant},
                              std::pair{"sizeHint", &d.sizeHint}}) {
      const std::string* value = member(key);
      if (!value) return std::nullopt;
      *field = *value;
    }
    // May be absent, but when present must be text: a null fails the whole list.
    if (o.contains("localPath")) {
      const std::string* value = member("localPath");
      if (!value) return std::nullopt;
      d.localPath = *value;
    }
    list.push_back(std::move(d));
  }
  return list;
}

bool isValidCustomRepoId(const std::string& repoId) { return hub::HubClient::isValidRepoId(repoId); }

bool isValidCustomVariant(const std::string& variant) { return hub::HubClient::isSafeRelativePath(variant); }

}  // namespace mirel::transcription
