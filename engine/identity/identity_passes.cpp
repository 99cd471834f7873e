/*
 * Fills catalog slots with captureless lambdas that forward to the album identity functions;
 * registering runs none of them. The post-scan slots that take a connection pass their SQL result
 * through lib_result to match the slot's type, while the two dedupe slots take the library and
 * return what they get. The migration slots keep plain SQL results.
 */
#include "engine/identity/identity_passes.hpp"

#include "engine/identity/compilations.hpp"
#include "engine/identity/dedupe.hpp"
#include "engine/identity/disc_splits.hpp"
#include "engine/identity/fragment_repair.hpp"

namespace velmora::engine::identity {

namespace {

template <class T>
db::LibResult<T> lib_result(db::SqlResult<T> r) {
    // The two result types differ in their error type, so the error is rewrapped and a success is
    // unpacked and built again.
    if (!r) return db::sql_fail(r.error());
    return *r;
}

}  // namespace

void add_album_identity_passes(db::PostScanPasses& passes) {
    passes.dedupe_files_by_path_key = [](const db::LocalLibrary& lib) {
        return dedupe_files_by_path_key(lib);
    };
    passes.dedupe_albums_by_identity = [](const db::LocalLibrary& lib) {
        return dedupe_albums_by_identity(lib);
    };
    passes.detect_compilations = [](db::Database& conn) { return lib_result(detect_compilations(conn)); };
    passes.detect_compilations_in = [](db::Database& conn, const db::AlbumScope& scope) {
        return lib_result(detect_compilations(conn, scope));
    };
    passes.split_albums_by_disc = [](db::Database& conn, const db::AlbumScope& scope) {
        return lib_result(split_albums_by_disc(conn, scope));
    };
    passes.normalize_aiff_extensions = [](db::Database& conn) {
        return lib_result(normalize_aiff_extensions(conn));
    };
    passes.repair_va_misfiled_albums = [](db::Database& conn, const db::AlbumScope& scope) {
        return lib_result(repair_va_misfiled_albums(conn, scope));
    };
}

void add_album_identity_migration_services(db::MigrationServices& services) {
    // The return type is spelled out because the error and the count are returned as different
    // types, which the lambda could not deduce.
    services.repair_va_misfiled_albums = [](db::Database& conn) -> db::SqlResult<std::uint64_t> {
        // nullopt stands for no album scope, where the post-scan slot passes on the one it is
        // given.
        auto r = repair_va_misfiled_albums(conn, std::nullopt);
        if (!r) return std::unexpected(r.error());
        return *r;
    };
    services.refresh_album_media_class_identity = [](db::Database& conn, const std::string& now) {
        return refresh_media_class_identity(conn, now);
    };
    services.count_identity_fragment_groups = [](db::Database& conn) {
        return count_identity_fragment_groups(conn);
    };
    services.repair_identity_fragments = [](db::Database& conn, const std::string& now) {
        return repair_identity_fragments(conn, now);
    };
}

}  // namespace velmora::engine::identity
