#pragma once
// Private to the discovery subsystem: the unicast rescue both keep-alives
// share. A renderer's first dead round holds it ("rescue pending"); from the
// second on the keep-alive may take it out. `counts_` is behind its own
// lock, so any thread may call it (the keep-alives call it on the strand).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/guarded.hpp"

namespace velmora::discovery {

class UnicastRescue {
  public:
    // The rescue's outcome line, in the text log and the diagnostic log.
    static void keepalive_unicast_rescue(std::string_view name, std::string_view ip, bool dead);
    // Counts one dead round of `id`: 1 on the first, 2 from the second on.
    int record(const std::string& id, std::string_view name, std::string_view ip);
    void clear(const std::string& id);
    // The dead rounds counted for `id` (1 when none is known).
    std::uint8_t count(const std::string& id);

  private:
    core::Guarded<std::unordered_map<std::string, std::uint8_t>> counts_;
};

}  // namespace velmora::discovery
