/*
 * Keeps the write-block notice and the result of the one-time write initialisation, and reports
 * how busy the catalog writer is. library_write_init checks the rebuilding flag, an earlier
 * success and the notice, in that order, before it applies the additions. It reads the notice
 * while holding the init lock, so code that holds the notice lock must not take the init lock.
 */
#include "library/catalog_write_path.hpp"

#include <fmt/format.h>

#include "engine/db/catalog_additions.hpp"
#include "engine/db/local_library.hpp"

namespace velmora::library {

void BasicCatalogWritePath::set_catalog_write_block_notice(std::optional<std::string> notice) {
    auto g = notice_.lock_or_error();
    if (!g) return;  // a poisoned notice lock changes nothing
    **g = std::move(notice);
}

std::optional<std::string> BasicCatalogWritePath::catalog_write_block_notice() {
    auto g = notice_.lock_or_error();
    if (!g) return std::nullopt;
    return **g;
}

void BasicCatalogWritePath::block_catalog_writes_with_notice(const std::string& notice) {
    set_catalog_write_block_notice(notice);
    // The failure replaces an earlier success; otherwise library_write_init would return false
    // before it reached the notice.
    auto g = init_.lock_take_over();
    g->configured = true;
    g->outcome = core::fail(fmt::format("library upgrade pending: {}", notice));
}

void BasicCatalogWritePath::reset_library_write_state() {
    set_catalog_write_block_notice(std::nullopt);
    auto g = init_.lock_take_over();
    *g = InitState{};
}

core::Status BasicCatalogWritePath::ensure_catalog_schema_additions(const engine::db::LocalLibrary& engine) {
    if (engine.read_only()) return core::fail("library is read-only");
    auto conn = engine.write_conn();
    return engine::db::apply_catalog_schema_additions(*conn);
}

core::Result<bool> BasicCatalogWritePath::library_write_init(const engine::db::LocalLibrary& engine) {
    if (rebuilding_.load()) return core::fail("Rebuilding library");
    auto g = init_.lock_or_error();
    if (!g) return core::fail(fmt::format("library write init lock poisoned: {}", g.error().message));
    auto& st = **g;
    // Only a success is final. After a stored failure the additions are tried again on the next
    // call.
    if (st.outcome && *st.outcome) return false;
    if (auto n = catalog_write_block_notice()) return core::fail(fmt::format("library upgrade pending: {}", *n));
    auto r = ensure_catalog_schema_additions(engine);
    st.configured = true;
    st.outcome = r;
    if (!r) return std::unexpected(r.error());
    return true;
}

WriterActivity BasicCatalogWritePath::writer_activity() {
    WriterActivity a;
    a.active_mutations = writer_.active_mutations.load();
    a.active_others = writer_.active_others.load();
    // Protects the walk over the queue; the active counts above are atomics read before it.
    std::lock_guard lk(writer_.queue_mutex);
    for (const auto& e : writer_.queue) {
        // One waiting catalog mutation, two other waiting entries and one entry in another state
        // give 1 and 2.
        if (e.state != "waiting") continue;
        (e.label == kCatalogMutationLabel ? a.waiting_mutations : a.waiting_others) += 1;
    }
    return a;
}

}  // namespace velmora::library
