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

// "main", the thread's name, or "thread-ThreadId(<tid>)" when unnamed.
std::string current_thread_label();
}  // namespace velmora::core
