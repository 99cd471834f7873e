/*
 * Polls renderers for their volume so that the page learns of changes made elsewhere. Both start
 * methods hand the poll registry a factory that turns a claim into a poll coroutine.
 * getvolume_poll then reads, emits a changed value and sleeps in a loop, until the host is
 * recorded as lacking GetVolume or too many reads fail in a row.
 */
#include "transport/volume_poll.hpp"

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "renderers/peer_policy.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";

// The claim and the URL are held by value in the coroutine frame, while runtime, page and
// get_volume are references that must outlive the poll.
asio::awaitable<void> getvolume_poll(devices::PollClaim claim, core::Runtime& runtime, core::EventSink& page,
                                     upnp::GetVolumeSupport& get_volume, renderers::DeviceUrl volume_url,
                                     VolumePollTimings t) {
    const auto& id = claim.id();
    if (!claim.try_claim()) {
        VLOG_DEBUG(kTarget, "[UPnP-poll] monitor already active for {}, skipping duplicate", id);
        co_return;
    }
    VLOG_INFO(kTarget, "[UPnP-poll] starting monitor for {}", id);
    const std::string host = renderers::url_host(volume_url.text());
    std::uint32_t failures = 0;
    std::optional<std::uint32_t> last;
    for (;;) {
        if (get_volume.is_unsupported(host)) {
            VLOG_DEBUG(kTarget, "[UPnP-poll] GetVolume disabled for {}, stopping monitor", id);
            co_return;
        }
        // The SOAP call blocks, so it runs on the blocking pool and leaves the executor's thread
        // free.
        auto v = co_await core::on_blocking_pool(
            runtime, [&] { return upnp::soap_get_volume(volume_url, get_volume, t.soap); });
        if (!v) {
            // Asked again because the record may have changed during the call; such a host ends
            // the poll at once, whatever the failure count.
            if (get_volume.is_unsupported(host)) {
                VLOG_DEBUG(kTarget, "[UPnP-poll] GetVolume disabled for {}, stopping monitor", id);
                co_return;
            }
            // Only failures in a row count. With 15 allowed and a 5000 ms period, a silent device
            // is given up after 14 waits, about 70 s plus the calls themselves.
            if (++failures >= t.max_failures) {
                VLOG_WARN(kTarget, "[UPnP-poll] {} failed {} times — stopping monitor", id, failures);
                co_return;
            }
            VLOG_DEBUG(kTarget, "[UPnP-poll] GetVolume failed for {}: {}", id, v.error().message);
        } else {
            failures = 0;
            // The first good reading is sent as well, since last is still empty.
            if (!last || *last != *v) {
                VLOG_INFO(kTarget, "[UPnP-poll] volume for {}: {}", id, *v);
                page.emit("volume-changed", core::Json{{"rendererId", id}, {"volume", *v}});
                last = *v;
            }
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, t.period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}
}  // namespace

VolumePollMonitors::VolumePollMonitors(core::EventSink& page, upnp::GetVolumeSupport& get_volume,
                                       devices::PollMonitors& registry, devices::RaatClient& raat,
                                       devices::RaatPollPause raat_pause, VolumePollTimings timings)
    : page_(page),
      get_volume_(get_volume),
      registry_(registry),
      raat_(raat),
      raat_pause_(std::move(raat_pause)),
      t_(std::move(timings)) {}

void VolumePollMonitors::start_raat_monitor(std::string id, std::string ip, std::uint16_t raat_port) {
    registry_.start_poll_monitor(id, [this, ip, raat_port](devices::PollClaim claim) {
        return devices::raat_poll_monitor(std::move(claim), registry_.runtime(), raat_, ip, raat_port, page_,
                                          raat_pause_, t_.raat);
    });
}

void VolumePollMonitors::start_getvolume_monitor(std::string id, renderers::DeviceUrl volume_url) {
    // The factory holds its own copy of the URL but reaches the rest through this object, which
    // must be alive when the registry calls it.
    registry_.start_poll_monitor(id, [this, volume_url](devices::PollClaim claim) {
        return getvolume_poll(std::move(claim), registry_.runtime(), page_, get_volume_, volume_url, t_);
    });
}

}  // namespace velmora::transport
