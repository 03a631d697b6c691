#pragma once
// What the settings window shows for a key nothing has written: the value
// registered at launch, else the window's own default for the keys that are
// not registered.
#include <string_view>

#include "base/settings_store.h"

namespace mirel::ui::settings {

// A key the window does not know reads as an empty text.
base::SettingsStore::Value windowDefault(std::string_view key);

}  // namespace mirel::ui::settings
