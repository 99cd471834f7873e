#pragma once
// The SOAP exchange of send_soap_action awaited on a shared HttpMulti: the
// caller holds no thread while the renderer answers. Same log lines, answer
// checks and error texts as the blocking form.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "upnp/soap.hpp"

namespace velmora::core {
class HttpMulti;
}  // namespace velmora::core

namespace velmora::upnp {

boost::asio::awaitable<core::Result<std::string>> send_soap_action(
    core::HttpMulti& http, const renderers::DeviceUrl& control_url, std::string_view service_type,
    std::string_view action, std::string_view args_xml, const SoapTimings& timings = {});

}  // namespace velmora::upnp
