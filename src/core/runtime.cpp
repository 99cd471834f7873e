#include "core/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"

namespace velmora::core {

namespace asio = boost::asio;

namespace {

thread_local std::string t_thread_name;

}  // namespace

void report_panic(std::string_view task, std::string_view what,
                  std::optional<std::string_view> location) noexcept {
    // The records label the thread, as the hook does; the task name says
    // which piece of work on it failed.
    (void)task;
    record_panic(what, location);
}

void set_thread_name(std::string_view name) noexcept {
    try {
        t_thread_name.assign(name);
        note_thread_name(name);
        std::string kernel(name.substr(0, 15));
        ::pthread_setname_np(::pthread_self(), kernel.c_str());
    } catch (...) {
        // A thread without its name still runs: the name only shows in diagnostics.
        VLOG_DEBUG("velmora_connector_core::runtime", "[runtime] naming thread {} threw", name);
    }
}

std::optional<std::string> assigned_thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    // Cached: system calls are not cheap enough for every lock acquisition.
    thread_local const bool is_main = ::gettid() == ::getpid();
    if (is_main) return std::string("main");
    return std::nullopt;
}

std::uint64_t current_thread_number() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t mine = next.fetch_add(1);
    return mine;
}

std::string current_thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    char buf[32] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0) return buf;
    return {};
}

std::jthread spawn_named_thread(std::string name, std::function<void(std::stop_token)> body) {
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token st) {
        AltSignalStack alt_stack;
        set_thread_name(name);
        try {
            body(st);
        } catch (...) {
            record_caught_panic(std::current_exception());
        }
    });
}

struct Runtime::Impl {
    std::string name;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::io_context pool;
    asio::executor_work_guard<asio::io_context::executor_type> pool_guard;
    std::vector<std::jthread> workers;

    Impl(std::string n, unsigned worker_count, unsigned blocking_threads)
        : name(std::move(n)),
          io(static_cast<int>(worker_count == 0 ? 1 : worker_count)),
          guard(asio::make_work_guard(io)),
          pool(static_cast<int>(blocking_threads == 0 ? 1 : blocking_threads)),
          pool_guard(asio::make_work_guard(pool)) {}
};

namespace {
std::jthread run_context(asio::io_context& ctx, std::string thread_name) {
    return spawn_named_thread(thread_name, [&ctx, thread_name](std::stop_token) {
        // A handler that throws is reported and the worker goes on with the
        // next one; run() returns normally only once stopped.
        while (true) {
            try {
                ctx.run();
                return;
            } catch (...) {
                record_caught_panic(std::current_exception());
            }
        }
    });
}
}  // namespace

Runtime::Runtime(std::string name, unsigned workers, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(std::move(name), workers, blocking_threads)) {
    if (workers == 0) workers = 1;
    if (blocking_threads == 0) blocking_threads = 1;
    for (unsigned i = 0; i < workers; ++i) impl_->workers.push_back(run_context(impl_->io, impl_->name));
    for (unsigned i = 0; i < blocking_threads; ++i)
        impl_->workers.push_back(run_context(impl_->pool, impl_->name + "-blk"));
}

Runtime::~Runtime() {
    stop();
}

asio::io_context& Runtime::io() noexcept {
    return impl_->io;
}
asio::io_context& Runtime::blocking() noexcept {
    return impl_->pool;
}

void Runtime::post_blocking(std::function<void()> fn) {
    asio::post(impl_->pool, [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            record_caught_panic(std::current_exception());
        }
    });
}

void Runtime::stop() noexcept {
    impl_->guard.reset();
    impl_->pool_guard.reset();
    impl_->io.stop();
    impl_->pool.stop();
    for (auto& t : impl_->workers) {
        // Stopped from one of its own workers: that thread ends once its
        // handler returns and is joined by the next stop() or the destructor,
        // which must run on another thread.
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

}  // namespace velmora::core
