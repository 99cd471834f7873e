/*
 * Performs one read, change and write of the source list under the store's lock, which is
 * recursive, so a thread already holding it through hold() can call update().
 */
#include "core/log.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora_connector_core::library_sources";
}  // namespace

core::Status LibrarySourcesStore::update(std::string_view context, const SourcesChange& change,
                                         bool allow_empty) {
    auto held = hold();
    auto list = load_library_sources();
    if (!list) {
        VLOG_ERROR(kTarget, "[Sources] {} — read failed, aborting write: {}", context, list.error().text());
        return std::unexpected(list.error());
    }
    // Declining to write counts as success; the edited list is simply discarded.
    if (!change(*list)) return {};
    return write_sources_json(*list, allow_empty);
}

}  // namespace velmora::library
