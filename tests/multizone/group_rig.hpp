#pragma once
// What the group's coroutines need, with short waits, for tests that talk
// to scripted renderers on 127.0.0.1: a runtime, a registry, the BluOS
// client on a test port, the SOAP answers awaited and the call pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/elastic_pool.hpp"
#include "core/http_multi.hpp"
#include "core/runtime.hpp"
#include "devices/bluesound_client.hpp"
#include "multizone/group_io.hpp"
#include "multizone/multizone_timings.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::multizone::test {

inline MultizoneTimings short_timings() {
    MultizoneTimings t;
    t.long_settle = core::Millis{60};
    t.short_settle = core::Millis{10};
    t.pipeline_spin_up = core::Millis{50};
    t.after_store = core::Millis{10};
    t.tick_poll = core::Millis{20};
    t.tick_timeout = core::Millis{600};
    t.drift = {core::Millis{20}, core::Millis{30}, core::Millis{60000}};
    return t;
}

struct GroupRig {
    explicit GroupRig(std::uint16_t bluos_port = devices::kBluosPort,
                      MultizoneTimings timings = short_timings())
        : t(std::move(timings)), bluos(bluos_port) {
        renderers::allow_loopback_peers_for_tests(true);
    }
    ~GroupRig() {
        calls.stop();
        runtime.stop();
        renderers::allow_loopback_peers_for_tests(false);
    }
    // Runs one coroutine on the runtime and waits for its value.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(runtime.io(), std::move(op), boost::asio::use_future).get();
    }
    void add(renderers::Renderer r) { registry.lock_or_terminate()->renderers[r.id] = std::move(r); }

    MultizoneTimings t;
    core::Runtime runtime{"mz-test-rt", 2, 2};
    renderers::RendererState registry;
    devices::BluesoundClient bluos;
    core::ElasticPool calls{"mz-test-soap", 2, 16};
    core::HttpMulti http{"mz-test-http"};
    upnp::AwaitedAvTransportIo avt{http};
    GroupIo io{registry, bluos, calls, t, avt};
};

}  // namespace velmora::multizone::test
