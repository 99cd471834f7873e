#include "library/sources/library_path_util.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::library_path_util";

using core::trim;

bool is_drive_list_sentinel(std::string_view raw) {
    auto t = trim(raw);
    if (t.empty()) return true;
    if (t.size() == 8 && (t[0] == '\\' || t[0] == '/')) return core::iequals_ascii(t.substr(1), "volumes");
    if (t.size() == 9 && t[0] == '/' && t[1] == '/') return core::iequals_ascii(t.substr(2), "volumes");
    return false;
}

// A path without its trailing separators ("/" stays "/").
std::string without_trailing_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

std::string normalize_input_path(std::string_view raw) {
    if (is_drive_list_sentinel(raw)) return {};
    return std::string(trim(raw));
}

core::Result<fs::path> resolve_directory(std::string_view raw) {
    if (is_drive_list_sentinel(raw)) return core::fail("drive list sentinel");
    std::string n = normalize_input_path(raw);
    if (n.empty()) return core::fail("empty path after normalization");
    std::error_code ec;
    fs::path canon = fs::canonical(n, ec);
    if (!ec) return canon;
    std::error_code dir_ec;
    if (fs::is_directory(n, dir_ec)) return fs::path(n);
    return core::fail(fmt::format("Cannot access path \"{}\": canonicalize: {} (os error Some({}))", raw,
                                  ec.message(), ec.value()));
}

std::string canonicalize_display_path(const fs::path& p) {
    std::error_code ec;
    fs::path canon = fs::canonical(p, ec);
    return without_trailing_slash(ec ? p.string() : canon.string());
}

core::Result<std::string> normalize_library_path(std::string_view text) {
    auto t = trim(text);
    if (t.empty()) return core::fail("empty library path");
    auto r = resolve_directory(t);
    if (!r) return std::unexpected(r.error());
    return without_trailing_slash(r->string());
}

bool path_within_library_root(std::string_view path, std::string_view root) {
    const std::string p = canonicalize_display_path(fs::path(std::string(path)));
    const std::string r = canonicalize_display_path(fs::path(std::string(root)));
    if (p.empty() || r.empty()) return false;
    if (p == r) return true;
    if (r == "/") return p.front() == '/';
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

namespace {
// Normalises, skips blanks and keeps the first of each canonical form, in
// input order.
core::Result<std::vector<std::string>> normalized_distinct(const std::vector<std::string>& list) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& entry : list) {
        auto t = trim(entry);
        if (t.empty()) continue;
        auto n = normalize_library_path(t);
        if (!n) return std::unexpected(n.error());
        if (seen.insert(canonicalize_display_path(*n)).second) kept.push_back(std::move(*n));
    }
    return kept;
}
}  // namespace

core::Result<std::vector<std::string>> normalize_library_paths(const std::vector<std::string>& list) {
    auto kept = normalized_distinct(list);
    if (!kept) return kept;
    std::sort(kept->begin(), kept->end());
    return kept;
}

std::optional<std::string> single_parent_of_siblings(const std::vector<std::string>& list) {
    if (list.size() <= kFolderOfFoldersThreshold) return std::nullopt;
    std::optional<std::string> parent;
    for (const auto& entry : list) {
        fs::path p(without_trailing_slash(entry));
        if (!p.has_parent_path() || p == p.root_path()) return std::nullopt;
        std::string par = without_trailing_slash(p.parent_path().string());
        if (par.empty()) return std::nullopt;
        if (!parent)
            parent = par;
        else if (*parent != par)
            return std::nullopt;
    }
    return parent;
}

std::vector<std::string> keep_outermost_roots(const std::vector<std::string>& list) {
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> kept;
    for (auto& entry : sorted) {
        bool inside = std::any_of(kept.begin(), kept.end(),
                                  [&](const std::string& k) { return path_within_library_root(entry, k); });
        if (inside) continue;
        std::erase_if(kept, [&](const std::string& k) { return path_within_library_root(k, entry); });
        kept.push_back(std::move(entry));
    }
    return kept;
}

core::Result<std::vector<std::string>> collapse_folder_of_folders(const std::vector<std::string>& list) {
    auto kept = normalized_distinct(list);
    if (!kept) return kept;
    if (auto parent = single_parent_of_siblings(*kept)) {
        VLOG_WARN(kTarget, "[library] folder-of-folders collapse: {} sibling folders → single source {}",
                  kept->size(), *parent);
        return std::vector<std::string>{*parent};
    }
    return keep_outermost_roots(*kept);
}

}  // namespace velmora::library
