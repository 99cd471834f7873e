#pragma once
// An AVTransport action with the control-URL repair of
// avtransport_action_with_url_refresh, awaited: the renderer's answer comes
// through an AvTransportIo, so the caller holds no thread while it waits.
// Resolution with repair and the description refresh block (fetches,
// probes) and run on `calls`, or in place when it is null; a trusted URL in
// the registry is used without that hop.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/control_url.hpp"

namespace velmora::core {
class ElasticPool;
}  // namespace velmora::core

namespace velmora::upnp {

// Arguments must outlive the await.
boost::asio::awaitable<core::Result<renderers::DeviceUrl>> resolve_control_url(
    core::ElasticPool* calls, renderers::RendererState& state, const std::string& id,
    const ControlUrlOptions& opt);
boost::asio::awaitable<core::Result<std::string>> avtransport_action_with_url_refresh(
    AvTransportIo& io, core::ElasticPool* calls, renderers::RendererState& state, const std::string& id,
    const std::string& action, const std::string& args_xml, const ControlUrlOptions& opt);

}  // namespace velmora::upnp
