#pragma once
// Runs one coroutine to its end on the calling thread, for callers that are
// still blocking (they already run off the network threads). Its timers and
// sockets live on a private io_context, so it needs no pool thread and
// cannot wait on one. Include only from .cpp files (pulls in Asio).
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::core {

template <class T>
T run_here(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failure = e; });
        io.run();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> out;
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            if (e)
                failure = e;
            else
                out.emplace(std::move(value));
        });
        io.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
}

}  // namespace velmora::core
