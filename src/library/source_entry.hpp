#pragma once
// Decides for one requested folder whether it already is a library source,
// lies inside one, or becomes a new source that absorbs the sources below it.
#include <optional>
#include <string>
#include <vector>

#include "library/catalog_services.hpp"

namespace velmora::library {

struct SourceRequest {
    std::string path;
    std::optional<std::string> id;
    std::optional<std::string> label;
};

struct SourceEntryOutcome {
    LibrarySourceEntry source;
    std::optional<std::string> scan_path;
    bool success = true;
    bool reused = false;
};

// Canonical form of a library path; "empty library path" for a blank one.
core::Result<std::string> normalize_library_path(const std::string& path);
// Canonical form, or the path itself when it cannot be resolved.
std::string canonicalize_display_path(const std::string& path);
// a is b or lies below b (at a separator).
bool library_path_is_or_under(const std::string& a, const std::string& b);

core::Result<SourceEntryOutcome> add_library_source_entry(std::vector<LibrarySourceEntry>& list,
                                                          const SourceRequest& request);

}  // namespace velmora::library
