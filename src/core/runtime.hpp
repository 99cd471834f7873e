#pragma once
// The task runtime: one io_context run by a small pool of threads (async
// work, written as asio::awaitable coroutines) and one blocking pool (SQLite,
// file system, curl). Named threads are std::jthreads with a kernel name.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace velmora::core {

class Runtime {
  public:
    // `workers` threads, all named `name` (a runtime's workers share one
    // name, e.g. "baton-bridge-rt"), run io(); `blocking_threads` named
    // `name` + "-blk" run blocking().
    Runtime(std::string name, unsigned workers, unsigned blocking_threads);
    ~Runtime();  // stops and joins
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() noexcept;
    boost::asio::io_context& blocking() noexcept;
    // Runs fn on the blocking pool (fire and forget); an escaping exception
    // is reported through report_panic.
    void post_blocking(std::function<void()> fn);
    // Stops both pools and joins their threads; idempotent. Called from one
    // of its own workers, it joins the others; that worker is joined by the
    // next stop() or the destructor, which must not run on a worker.
    void stop() noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sets the calling thread's kernel name (at most 15 bytes are kept) and
// its full name for panic records.
void set_thread_name(std::string_view name) noexcept;
// The name given through set_thread_name, else the kernel's name.
std::string current_thread_name();
// The name given through set_thread_name, "main" on the main thread,
// nullopt for a thread that was never named.
std::optional<std::string> assigned_thread_name();
// A number this program gives each thread on first use (1, 2, ...), printed
// as "ThreadId(<n>)"; not the kernel's thread id.
std::uint64_t current_thread_number() noexcept;
// A jthread that names itself first and reports an escaping exception as a
// panic through the process panic hook instead of terminating silently.
std::jthread spawn_named_thread(std::string name, std::function<void(std::stop_token)> body);

// Reports an exception that escaped a task body (`task` names it) and was
// caught there: writes the panic hook's records for the current thread
// (record_panic). The thread goes on or ends normally. Never throws.
void report_panic(std::string_view task, std::string_view what,
                  std::optional<std::string_view> location = std::nullopt) noexcept;

}  // namespace velmora::core
