#pragma once
// Awaits fn on an elastic pool when one is given, else runs it in place (an
// owner built without call threads: its calls already run off the network
// threads). Include only from .cpp files (pulls in Asio).
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/blocking_call.hpp"

namespace velmora::core {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_elastic_pool_or_here(ElasticPool* pool, F fn) {
    if (!pool) co_return fn();
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    auto call = on_elastic_pool(*pool, std::move(fn));
    co_return co_await std::move(call);
}

}  // namespace velmora::core
