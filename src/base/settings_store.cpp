#include "base/settings_store.h"
