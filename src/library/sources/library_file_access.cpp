#include "library/sources/library_file_access.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "library/catalog/local_core.hpp"
#include "library/sources/active_sources.hpp"

namespace fs = std::filesystem;

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora::library::file_access";

fs::path resolved_root(const std::string& root) {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    return ec ? fs::path(root).lexically_normal() : real;
}

// Component-wise: "/music" holds "/music/a.flac" and itself, never "/music2".
bool under(const fs::path& real, const fs::path& root) {
    auto r = root.begin(), re = root.end();
    // "/music/" splits into "/", "music", "": the empty tail is no component.
    if (r != re && std::prev(re)->empty()) --re;
    auto p = real.begin();
    for (; r != re; ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return true;
}
}  // namespace

bool real_path_under_roots(const fs::path& real, const std::vector<std::string>& roots) {
    if (!real.is_absolute()) return false;
    return std::ranges::any_of(roots, [&](const std::string& root) {
        if (root.empty()) return false;
        const fs::path r = resolved_root(root);
        return r.is_absolute() && under(real, r);
    });
}

core::Result<std::vector<std::string>> EngineLibraryRoots::library_roots() {
    std::vector<std::string> roots;
    auto add = [&](const std::string& p) {
        if (!p.empty() && std::ranges::find(roots, p) == roots.end()) roots.push_back(p);
    };
    if (auto configured = configured_.load_library_sources())
        for (const auto& s : *configured) add(s.path);
    else
        VLOG_WARN(kTarget, "[library] configured sources unreadable: {}", configured.error().text());
    if (auto active = read_active_sources_file(core_.local_core_sources_path()))
        for (const auto& p : active->active_paths) add(p);
    else
        VLOG_WARN(kTarget, "[library] active sources unreadable: {}", active.error().text());
    return roots;
}

core::Result<fs::path> LibraryFileAccess::check_library_file(std::string_view path, std::string_view caller) {
    // The system would open the path only up to a NUL, not the path checked.
    if (path.find('\0') != std::string_view::npos)
        return core::fail(
            fmt::format("Cannot resolve path {}: path contains a NUL byte", core::log_field(path)));
    std::error_code ec;
    fs::path real = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return core::fail(fmt::format("Cannot resolve path {}: {}", path, ec.message()));
    auto roots = roots_.library_roots();
    std::vector<std::string> list = roots ? std::move(*roots) : std::vector<std::string>{};
    if (real_path_under_roots(real, list)) return real;
    VLOG_WARN(kTarget, "[{}] REJECTED — path {} is outside all library sources: {}", caller,
              core::log_field(real.string()), fmt::format("[{}]", fmt::join(list, ", ")));
    return core::fail(core::kFileOutsideLibrary);
}

}  // namespace velmora::library
