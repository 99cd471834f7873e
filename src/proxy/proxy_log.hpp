#pragma once
// Log target of the stream proxy and local HTTP server.
namespace velmora::proxy {
inline constexpr const char* kProxyTarget = "velmora_connector_core::proxy";
}
