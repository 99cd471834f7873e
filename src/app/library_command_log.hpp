#pragma once
// The library commands' run log: "entry command=<name>" at the start, then
// "exit command=<name> duration_ms=<ms>" or "failed command=<name>
// duration_ms=<ms> error=<text>", the text being what the page receives.
#include <chrono>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"

namespace velmora::app {

inline constexpr const char* kLibraryCommandsTarget = "local_library::commands";

class LibraryCommandRun {
  public:
    explicit LibraryCommandRun(std::string_view name) : name_(name) {
        VLOG_DEBUG(kLibraryCommandsTarget, "entry command={}", name_);
    }
    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start_)
            .count();
    }
    // Logs the outcome and hands it back.
    template <class R>
    R finish(R r) const {
        if (r) {
            VLOG_DEBUG(kLibraryCommandsTarget, "exit command={} duration_ms={}", name_, elapsed_ms());
        } else {
            VLOG_ERROR(kLibraryCommandsTarget, "failed command={} duration_ms={} error={}", name_,
                       elapsed_ms(), core::log_field(r.error().text(), core::kLogErrorTextMaxBytes));
        }
        return r;
    }

  private:
    std::string_view name_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace velmora::app
