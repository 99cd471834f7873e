/*
 * Keeps one geometry entry per window label in a shared JSON object. Loading is all or nothing:
 * any failed step or out-of-range number gives nullopt, so callers see either a usable state or
 * none. Saving reads the file back first and replaces just its own label's entry.
 */
#include "platform/webview/window_state_store.hpp"

#include <cstdlib>

#include "core/json.hpp"
#include "core/state_file.hpp"

namespace velmora::platform::webview {
namespace {
// Larger than any real desktop; keeps a corrupt file from asking GTK for
// absurd sizes.
constexpr int kLimit = 100000;
}  // namespace

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& file, std::string_view label) {
    auto doc = core::read_json_file(file);
    if (!doc || !*doc || !(*doc)->is_object()) return std::nullopt;
    auto it = (*doc)->find(std::string(label));
    if (it == (*doc)->end() || !it->is_object()) return std::nullopt;
    auto rr = core::RecordReader::open(*it, {"x", "y", "width", "height", "maximized"});
    if (!rr) return std::nullopt;
    auto x = rr->required<std::int32_t>("x");
    auto y = rr->required<std::int32_t>("y");
    auto w = rr->required<std::int32_t>("width");
    auto h = rr->required<std::int32_t>("height");
    auto m = rr->value_or<bool>("maximized", false);
    if (!x || !y || !w || !h || !m) return std::nullopt;
    // Negative positions pass, since a window can lie left of or above the desktop's origin. A
    // width of 100000 is accepted; 0 or 100001 drops the entire entry.
    if (*w < 1 || *h < 1 || *w > kLimit || *h > kLimit || std::abs(*x) > kLimit || std::abs(*y) > kLimit)
        return std::nullopt;
    return SavedWindowState{*x, *y, *w, *h, *m};
}

core::Status save_window_state(const std::filesystem::path& file, std::string_view label,
                               const SavedWindowState& s) {
    core::Json doc = core::Json::object();
    // Entries of other labels survive through this copy; without a readable object the document
    // starts empty.
    if (auto old = core::read_json_file(file); old && *old && (*old)->is_object()) doc = **old;
    core::OrderedJson entry = core::OrderedJson::object();
    entry["x"] = s.x;
    entry["y"] = s.y;
    entry["width"] = s.width;
    entry["height"] = s.height;
    entry["maximized"] = s.maximized;
    doc[std::string(label)] = core::Json(entry);
    // A failure to create the folder is not reported here; the status returned is that of the
    // write.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    return core::write_json_file(file, doc);
}

}  // namespace velmora::platform::webview
