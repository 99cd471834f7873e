#pragma once
// What the group's coroutines share: the BluOS client, the renderers' SOAP
// answers awaited without a thread, the pool that runs what still blocks
// (control-URL repair, the profile file), and the timings. Also the two
// small coroutine tools every step uses (a timer wait and a join of
// concurrent tasks).
// Include only from .cpp files (pulls in Asio).
#include <exception>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/elastic_pool.hpp"
#include "devices/bluesound_client.hpp"
#include "multizone/multizone_timings.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/avtransport.hpp"

namespace velmora::multizone {

struct GroupIo {
    renderers::RendererState& registry;
    const devices::BluesoundClient& bluos;
    core::ElasticPool& calls;  // control-URL repair and file writes block: never on the io threads
    const MultizoneTimings& t;
    upnp::AvTransportIo& avt;  // SOAP exchanges: awaited, no thread held while a renderer answers
};

inline boost::asio::awaitable<void> wait_for(core::Millis d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The blocking call `fn` on the group's call pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(GroupIo& io, F fn) {
    co_return co_await core::on_elastic_pool(io.calls, std::move(fn));
}

// One finished task: its value, or how it ended abnormally.
template <class T>
struct Joined {
    std::exception_ptr failure;
    T value{};
};

// Runs every task at once on the caller's executor and waits for all;
// results in the order given.
template <class T>
boost::asio::awaitable<std::vector<Joined<T>>> join_all(std::vector<boost::asio::awaitable<T>> tasks) {
    namespace asio = boost::asio;
    std::vector<Joined<T>> out;
    if (tasks.empty()) co_return out;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
    std::vector<Op> ops;
    for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
    auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = 0; i < errors.size(); ++i) out.push_back({errors[i], std::move(values[i])});
    co_return out;
}

std::string describe_failure(const std::exception_ptr& e);

}  // namespace velmora::multizone
