#pragma once
// The phase of an instance hand-off in progress, as the desktop program
// records it in "instance_handoff.json" of the support folder. A record
// older than 45 s is stale and removed. Any thread; reads the file each call.
#include <optional>
#include <string>

namespace velmora::service {

// "drain", "handoff" or "respawn"; none without a current record.
std::optional<std::string> current_handoff_phase();

}  // namespace velmora::service
