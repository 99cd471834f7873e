#pragma once
// The saved geometry of the persisted window: one JSON file of ours,
// {"main": {"x", "y", "width", "height", "maximized"}} in logical pixels,
// written atomically. A missing or unusable entry restores nothing.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace velmora::platform::webview {

struct SavedWindowState {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
};

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& file, std::string_view label);
core::Status save_window_state(const std::filesystem::path& file, std::string_view label,
                               const SavedWindowState& s);

}  // namespace velmora::platform::webview
