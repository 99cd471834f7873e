// The text log's entry points; the logger itself lives in text_log.cpp.
#include "core/log.hpp"

#include "core/text_log.hpp"

namespace velmora::core {

bool log_enabled(LogLevel level, std::string_view target) noexcept {
    return detail::text_log_enabled(level, target);
}

void log_record(const LogRecord& rec) noexcept {
    detail::text_log_write(rec);
}

}  // namespace velmora::core
