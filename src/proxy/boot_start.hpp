#pragma once
// The desktop program's start of the local HTTP server at boot: the server
// starts, the bound port is announced in the text log, and a start that the
// canonical-port hand-over refused tells the page why.
#include <cstdint>
#include <memory>
#include <span>

#include "proxy/server.hpp"

namespace velmora::core {
class EventSink;
}

namespace velmora::proxy {

class LocalServer;

// Starts `server`; returns the bound port, or 0 when nothing was bound. On
// success logs "[Proxy] stream proxy ready on port {}". On 0 takes the
// split-brain notice, when there is one, and sends it to the page as
// "velmora://split-brain-refused" with {"message": notice} (`events` may be
// null before the page exists: the notice is then only taken).
std::uint16_t start_server_at_boot(LocalServer& server, std::span<const std::uint8_t> secret,
                                   std::shared_ptr<ProxySessions> sessions,
                                   std::shared_ptr<TunnelUrlSlot> tunnel, core::EventSink* events);

}  // namespace velmora::proxy
