#pragma once
// The text log. Every line's message starts with its component tag
// ("[Proxy] started port=8888"); `target` is the module path
// ("velmora::proxy"). Secrets are redacted by the caller before logging.
//
//   VLOG_INFO("velmora::proxy", "[Proxy] listening port={}", port);
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmora::core {

enum class LogLevel : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::string_view target;  // module path; "<unnamed>" when empty
    std::string_view file;    // source file; "<unnamed>" when empty
    std::uint32_t line = 0;
    std::string_view message;
};

// Whether a record of this level and target would be written anywhere.
bool log_enabled(LogLevel level, std::string_view target) noexcept;
// Writes one record through the process logger (console before set-up).
void log_record(const LogRecord& rec) noexcept;

template <class... A>
void log_fmt(LogLevel level, std::string_view target, const char* file, std::uint32_t line,
             fmt::format_string<A...> f, A&&... args) noexcept {
    if (!log_enabled(level, target)) return;
    try {
        auto text = fmt::format(f, std::forward<A>(args)...);
        log_record(LogRecord{level, target, file, line, text});
    } catch (...) {  // a record that cannot be formatted is dropped: logging never throws
    }
}

}  // namespace velmora::core

#define VLOG_AT(level, target, ...) \
    ::velmora::core::log_fmt(level, target, __FILE__, static_cast<std::uint32_t>(__LINE__), __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG_AT(::velmora::core::LogLevel::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(::velmora::core::LogLevel::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(::velmora::core::LogLevel::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(::velmora::core::LogLevel::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG_AT(::velmora::core::LogLevel::Trace, target, __VA_ARGS__)
