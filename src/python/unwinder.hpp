// The process's C++ exception unwinder, shared with every library loaded later.
#pragma once

namespace ov::py {

// Makes the unwinder that this module's C++ runtime is bound to visible to
// every library that is loaded after the import (GStreamer plugins above all).
// Returns false when the unwinder's library could not be found or promoted;
// nothing else changes then.
bool share_unwinder();

}  // namespace ov::py
