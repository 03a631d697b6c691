#pragma once
// The settings table: every key's name, the 35 registered defaults, the
// one-time silence-gate migration, and the fallbacks readers apply to keys
// that are not registered.
#include "base/settings_store.h"

namespace mirel::common {

// Registers the 35 defaults, runs the migration, writes the launch log lines.
void registerDefaultSettings(base::SettingsStore& store);

}  // namespace mirel::common
