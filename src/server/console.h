#pragma once
#include "base/console.h"

namespace mirel::server {

using base::consoleLine;

}  // namespace mirel::server
