#pragma once
// Whether the running program's file is still where it was started from.
// An upgrade replaces the file (the path then holds the new version); a
// removal of the package takes it away, and a program left running then
// must not start anything that outlives it. Blocking (one stat); any thread.

namespace velmora::core {

// The file at current_exe() is gone; false while it is there, replaced or
// not, and when the path is unknown.
bool current_exe_gone();

}  // namespace velmora::core
