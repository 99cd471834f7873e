#pragma once
// Decides for one requested folder whether it already is a library source,
// lies inside one, or becomes a new source that absorbs the sources below it.
#include <optional>
#include <string>
#include <vector>

#include "library/catalog/catalog_services.hpp"
#include "library/sources/library_path_util.hpp"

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

// a is b or lies below b (at a separator); path_within_library_root.
bool library_path_is_or_under(const std::string& a, const std::string& b);

core::Result<SourceEntryOutcome> add_library_source_entry(std::vector<LibrarySourceEntry>& list,
                                                          const SourceRequest& request);

}  // namespace velmora::library
