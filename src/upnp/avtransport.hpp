#pragma once
// AVTransport actions shared by the playback paths (instance 0 of
// AVTransport:1): state and position reads, Play riding out a renderer that
// is busy with a transition, the wait for a new URI to load, SetNext, and
// the play confirmation with recovery of a renderer wedged in TRANSITIONING.
// The steps that wait have an awaited form over an AvTransportIo; the plain
// form of each runs that same code on the calling thread (blocking, every
// wait a sleep of the given timings).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/timings.hpp"
#include "upnp/soap.hpp"

namespace velmora::core {
class HttpMulti;
}  // namespace velmora::core

namespace velmora::upnp {

struct AvTransportTimings {
    SoapTimings soap;
    core::Millis transition_limit{8000};
    core::Millis transition_poll{500};
    core::Millis uri_load_poll{200};
    int uri_load_polls = 10;
    std::array<core::Millis, 4> samples{core::Millis{300}, core::Millis{500}, core::Millis{800},
                                        core::Millis{1500}};
};

// How the awaited steps reach a renderer and wait between its reads.
class AvTransportIo {
  public:
    virtual ~AvTransportIo() = default;
    virtual boost::asio::awaitable<core::Result<std::string>> soap(const renderers::DeviceUrl& control_url,
                                                                   std::string_view service_type,
                                                                   std::string_view action,
                                                                   std::string_view args_xml,
                                                                   const SoapTimings& timings) = 0;
    virtual boost::asio::awaitable<void> wait(core::Millis d) = 0;
};

// The calling thread for both: send_soap_action and a sleep.
class BlockingAvTransportIo final : public AvTransportIo {
  public:
    boost::asio::awaitable<core::Result<std::string>> soap(const renderers::DeviceUrl& control_url,
                                                           std::string_view service_type,
                                                           std::string_view action, std::string_view args_xml,
                                                           const SoapTimings& timings) override;
    boost::asio::awaitable<void> wait(core::Millis d) override;
};

// Answers awaited on an HttpMulti and waits on timers of the awaiting
// coroutine's executor: a play waiting on its renderer holds no thread.
class AwaitedAvTransportIo final : public AvTransportIo {
  public:
    explicit AwaitedAvTransportIo(core::HttpMulti& http) : http_(http) {}
    boost::asio::awaitable<core::Result<std::string>> soap(const renderers::DeviceUrl& control_url,
                                                           std::string_view service_type,
                                                           std::string_view action, std::string_view args_xml,
                                                           const SoapTimings& timings) override;
    boost::asio::awaitable<void> wait(core::Millis d) override;

  private:
    core::HttpMulti& http_;
};

struct PositionInfo {
    std::string track_uri;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::uint64_t rel_time_ms = 0;
    std::uint64_t track_duration_ms = 0;
    std::uint32_t track = 1;
};

core::Result<std::string> upnp_get_transport_info(const renderers::DeviceUrl& control_url,
                                                  const AvTransportTimings& t = {});
core::Result<PositionInfo> get_position_info(const renderers::DeviceUrl& control_url,
                                             const AvTransportTimings& t = {});
core::Status send_with_transition_retry(std::string_view label, const renderers::DeviceUrl& control_url,
                                        std::string_view action, std::string_view args_xml,
                                        const AvTransportTimings& t = {});
core::Status soap_play(const renderers::DeviceUrl& control_url, const AvTransportTimings& t = {});
core::Status wait_while_transitioning(const renderers::DeviceUrl& control_url,
                                      const AvTransportTimings& t = {});
void wait_for_uri_loaded(const renderers::DeviceUrl& control_url, const AvTransportTimings& t = {});

// The awaited forms (string arguments must outlive the await).
using AwaitedStatus = boost::asio::awaitable<core::Status>;
boost::asio::awaitable<core::Result<std::string>> upnp_get_transport_info(
    AvTransportIo& io, const renderers::DeviceUrl& control_url, const AvTransportTimings& t);
boost::asio::awaitable<core::Result<PositionInfo>> get_position_info(AvTransportIo& io,
                                                                     const renderers::DeviceUrl& control_url,
                                                                     const AvTransportTimings& t);
AwaitedStatus send_with_transition_retry(AvTransportIo& io, std::string_view label,
                                         const renderers::DeviceUrl& control_url, std::string_view action,
                                         std::string_view args_xml, const AvTransportTimings& t);
AwaitedStatus soap_play(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                        const AvTransportTimings& t);
AwaitedStatus wait_while_transitioning(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                                       const AvTransportTimings& t);
boost::asio::awaitable<void> wait_for_uri_loaded(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                                                 const AvTransportTimings& t);
AwaitedStatus set_av_transport_uri(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                                   std::string_view uri, std::string_view metadata,
                                   const AvTransportTimings& t);
AwaitedStatus soap_stop(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                        const AvTransportTimings& t);
AwaitedStatus soap_seek(AvTransportIo& io, const renderers::DeviceUrl& control_url, std::string_view target,
                        const AvTransportTimings& t);

core::Status set_next_av_transport_uri(const renderers::DeviceUrl& control_url, std::string_view args_xml,
                                       std::string_view renderer_label, const AvTransportTimings& t = {});

// The arguments of SetAVTransportURI: URI and DIDL-Lite text escaped once more.
std::string set_uri_args(std::string_view uri, std::string_view metadata);
core::Status set_av_transport_uri(const renderers::DeviceUrl& control_url, std::string_view uri,
                                  std::string_view metadata, const AvTransportTimings& t = {});
core::Status soap_stop(const renderers::DeviceUrl& control_url, const AvTransportTimings& t = {});
core::Status soap_pause(const renderers::DeviceUrl& control_url, const AvTransportTimings& t = {});
// Target "H:MM:SS" (REL_TIME).
core::Status soap_seek(const renderers::DeviceUrl& control_url, std::string_view target,
                       const AvTransportTimings& t = {});
std::string rel_time_target(std::uint64_t seconds);

enum class VerdictKind { Confirmed, Transitioning, Rejected };
struct PlaybackVerdict {
    VerdictKind kind;
    std::string state;
    std::uint64_t elapsed_ms;
};

struct PlayConfirmOptions {
    AvTransportTimings timings;
    // Asks for an incident upload ("upnp_play_unconfirmed"); fire and forget.
    std::function<void(std::string_view trigger)> incident;
};

PlaybackVerdict sample_transport_states(const renderers::DeviceUrl& control_url,
                                        const AvTransportTimings& t = {});
core::Status play_and_confirm(const renderers::DeviceUrl& control_url, std::string_view uri,
                              std::string_view metadata, const PlayConfirmOptions& opt = {});
boost::asio::awaitable<PlaybackVerdict> sample_transport_states(AvTransportIo& io,
                                                                const renderers::DeviceUrl& control_url,
                                                                const AvTransportTimings& t);
AwaitedStatus play_and_confirm(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                               std::string_view uri, std::string_view metadata,
                               const PlayConfirmOptions& opt);

}  // namespace velmora::upnp
