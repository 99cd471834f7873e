// Interim console logger; replaced by the rotating text log.
#include "core/log.hpp"

#include <cstdio>

namespace velmora::core {

bool log_enabled(LogLevel level, std::string_view) noexcept { return level <= LogLevel::Info; }

void log_record(const LogRecord& rec) noexcept {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(rec.message.size()), rec.message.data());
}

}  // namespace velmora::core
