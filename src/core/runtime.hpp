#pragma once
// The task runtime: one io_context run by a small pool of threads (async
// work, written as asio::awaitable coroutines) and one blocking pool (SQLite,
// file system, curl). Named threads are std::jthreads with a kernel name.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace velmora::core {

class Runtime {
public:
    // `workers` threads named "<name>-N" run io(); `blocking_threads` run blocking().
    Runtime(std::string name, unsigned workers, unsigned blocking_threads);
    ~Runtime();  // stops and joins
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() noexcept;
    boost::asio::thread_pool& blocking() noexcept;
    // Runs fn on the blocking pool (fire and forget).
    void post_blocking(std::function<void()> fn);
    void stop() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The program's runtime, created on first use (4 workers, 8 blocking threads).
Runtime& app_runtime();

// Sets the calling thread's kernel name (at most 15 bytes are kept).
void set_thread_name(std::string_view name) noexcept;
std::string current_thread_name();
// A jthread that names itself first and reports an escaping exception as a
// panic through the process panic hook instead of terminating silently.
std::jthread spawn_named_thread(std::string name, std::function<void(std::stop_token)> body);

}  // namespace velmora::core
