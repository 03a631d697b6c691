#pragma once
// The process's descriptor limit.

namespace mirel::base {

// Raises the soft limit on open descriptors to the hard limit (the usual
// soft 1,024 is easily taken by the server's clients) and returns the soft
// limit now in force; -1 when it cannot be read or there is none.
long raiseDescriptorLimit();

}  // namespace mirel::base
