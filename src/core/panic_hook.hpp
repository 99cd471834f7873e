#pragma once
// The process panic hook. A panic is an exception that escapes to
// std::terminate (a worker body that did not catch it, or a failed
// invariant) or a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT).
// Each leaves a panic event in the diagnostic log, a "PANIC ..." line and an
// "[exit] ..." line in the current text log; then an exception ends the
// process with status 101 and a signal is handed to the previous handler
// (by default the process dies of that signal).
//
// The records are written without locks and without the heap, through
// paths and fall-back descriptors prepared at installation, so the same
// code is safe inside a signal handler. One process-wide flag admits one
// panic at a time; a second panicking thread leaves no record.
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::core {

inline constexpr int kPanicExitCode = 101;

// A panic raised by our own code; carries where it was raised.
class Panic : public std::runtime_error {
  public:
    Panic(const std::string& message, std::source_location where)
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

  private:
    std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// Installs the hook once per process; call right after init_logging.
void install_panic_hook() noexcept;

// The hook's records (panic event and PANIC line) for a panic that a worker
// body or command wrapper caught: the process goes on, so no exit record.
// Labels the current thread and captures its backtrace; a panic recorded
// while another is being recorded leaves no record. Never throws.
void record_panic(std::string_view payload, std::optional<std::string_view> location) noexcept;
// The same for a caught exception: a Panic gives message and location,
// another exception its what(), a text its text, anything else "Box<Any>".
void record_caught_panic(std::exception_ptr ep) noexcept;

// Remembers the calling thread's full name for its panic records (the
// kernel keeps only 15 bytes).
void note_thread_name(std::string_view name) noexcept;

// Gives the calling thread its own alternate signal stack for as long as the
// object lives, so that a stack overflow on that thread still reaches the
// hook. Each thread the runtime starts holds one.
class AltSignalStack {
  public:
    AltSignalStack() noexcept;
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

  private:
    std::unique_ptr<char[]> memory_;
};

// "main", the thread's name, or "thread-ThreadId(<tid>)" when unnamed.
std::string current_thread_label();
}  // namespace velmora::core
