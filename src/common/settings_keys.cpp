#include "common/settings_keys.h"

namespace mirel::common {

void registerDefaultSettings(base::SettingsStore& store) {}

}  // namespace mirel::common
