/*
 * Wires the catalog's parts to one write path and provides two small reads on top of them. Both
 * reads pass the write path's readiness gate first, then run one catalog read whose callback fills
 * a local. A failed gate, read or query comes back as an error, not as a half-filled value.
 */
#include "library/assembly/library_catalog.hpp"

namespace velmora::library {

// The write path is built before the parts that take it, and the writer before the clean-up, so
// the member order in the class matters. The connection lambda holds this, so the object must stay
// at its address.
LibraryCatalog::LibraryCatalog(CatalogCollaborators c, LibraryCatalogTimings t)
    : reads_(c.reads),
      engine_(c.engine),
      writer_(t.writer),
      write_path_(c.connector, c.engine),
      stable_ids_(write_path_, c.scan),
      queries_(c.machine, c.observer, c.sources,
               [this] { return write_path_.open_catalog_write_connection(); }),
      cleanup_(writer_, write_path_, c.folders, t.cleanup),
      covers_(write_path_, c.covers, c.folders) {}

core::Result<CatalogStats> LibraryCatalog::read_catalog_counts() {
    if (auto r = write_path_.ensure_library_write_path(); !r) return std::unexpected(r.error());
    CatalogStats out;
    auto r = reads_.run_catalog_read(
        [&](Database& db) -> core::Status {
            auto s = count_catalog_entities(db);
            if (!s) return std::unexpected(s.error());
            out = *s;
            return {};
        },
        true);
    if (!r) return std::unexpected(r.error());
    return out;
}

core::Result<std::optional<std::string>> LibraryCatalog::sample_album_stable_id_when_ready() {
    if (auto r = write_path_.ensure_library_write_path(); !r) return std::unexpected(r.error());
    std::optional<std::string> out;
    auto r = reads_.run_catalog_read(
        [&](Database& db) -> core::Status {
            auto s = sample_album_stable_id(db);
            if (!s) return std::unexpected(s.error());
            out = *s;
            return {};
        },
        false);
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace velmora::library
