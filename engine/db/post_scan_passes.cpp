// The facade's entry points to the post-scan passes it was given.
#include "engine/db/post_scan_passes.hpp"

#include <fmt/format.h>

#include "engine/db/local_library.hpp"

namespace velmora::engine::db {

namespace {

// The catalog's pass, or the error that names it when none was given.
template <class Fn>
LibResult<Fn> registered(const PostScanPasses& passes, Fn PostScanPasses::*member, const char* name) {
    // The member pointer lets one helper serve passes of every signature, with Fn deduced from the
    // member.
    const Fn& fn = passes.*member;
    if (!fn)
        return lib_fail(
            LibraryError::invalid_job_type(fmt::format("post-scan pass {} is not available", name)));
    // Returns a copy of the std::function, so the caller's pass does not depend on the table
    // afterwards.
    return fn;
}

// True only for a list that is present and empty; nullopt gives false, since it stands for the
// whole library.
bool nothing_in_scope(const AlbumScope& scope) {
    return scope && scope->empty();
}

}  // namespace

LibResult<ArtworkSourceCounts> LocalLibrary::artwork_source_counts() const {
    auto pass = registered(passes(), &PostScanPasses::artwork_source_counts, "artwork_source_counts");
    // The error is wrapped anew because the lookup's result holds a std::function, while this
    // method returns a result of counts.
    if (!pass) return std::unexpected(pass.error());
    return (*pass)(*this);
}

LibResult<FileDedupeReport> LocalLibrary::dedupe_files() const {
    auto pass = registered(passes(), &PostScanPasses::dedupe_files_by_path_key, "dedupe_files_by_path_key");
    if (!pass) return std::unexpected(pass.error());
    return (*pass)(*this);
}

LibResult<AlbumDedupeReport> LocalLibrary::dedupe_albums() const {
    auto pass = registered(passes(), &PostScanPasses::dedupe_albums_by_identity, "dedupe_albums_by_identity");
    if (!pass) return std::unexpected(pass.error());
    return (*pass)(*this);
}

LibResult<SplitRowRepairReport> LocalLibrary::repair_split_album_artwork() const {
    auto pass =
        registered(passes(), &PostScanPasses::repair_split_album_artwork, "repair_split_album_artwork");
    if (!pass) return std::unexpected(pass.error());
    return (*pass)(*this);
}

LibResult<std::uint32_t> LocalLibrary::detect_compilations() const {
    auto pass = registered(passes(), &PostScanPasses::detect_compilations, "detect_compilations");
    if (!pass) return std::unexpected(pass.error());
    // Taken after the lookup, so an unregistered pass fails without asking for the write
    // connection. The variable must outlive the call below, which works on its connection.
    auto w = write_conn();
    return (*pass)(w.conn());
}

LibResult<std::uint32_t> LocalLibrary::detect_compilations(const AlbumScope& scope) const {
    // This fallback comes before write_conn(), because the overload takes the write connection
    // itself.
    if (!scope || !passes().detect_compilations_in) return detect_compilations();
    if (nothing_in_scope(scope)) return 0u;
    auto w = write_conn();
    // Called straight from the table: the first test has already shown that this pass is set.
    return passes().detect_compilations_in(w.conn(), scope);
}

LibResult<std::uint32_t> LocalLibrary::split_albums_by_disc(const AlbumScope& scope) const {
    // Tested before the lookup, so an empty scope succeeds with 0 even where the pass was never
    // registered, and no write connection is taken.
    if (nothing_in_scope(scope)) return 0u;
    auto pass = registered(passes(), &PostScanPasses::split_albums_by_disc, "split_albums_by_disc");
    if (!pass) return std::unexpected(pass.error());
    auto w = write_conn();
    return (*pass)(w.conn(), scope);
}

// Takes no scope, so a caller holding an album list cannot narrow this pass.
LibResult<std::uint32_t> LocalLibrary::normalize_aiff_extensions() const {
    auto pass = registered(passes(), &PostScanPasses::normalize_aiff_extensions, "normalize_aiff_extensions");
    if (!pass) return std::unexpected(pass.error());
    auto w = write_conn();
    return (*pass)(w.conn());
}

LibResult<CoverUrlRepairReport> LocalLibrary::clear_stale_cover_urls(const AlbumScope& scope) const {
    // The success value here is a default report with both counts at zero.
    if (nothing_in_scope(scope)) return CoverUrlRepairReport{};
    auto pass = registered(passes(), &PostScanPasses::clear_stale_cover_urls, "clear_stale_cover_urls");
    if (!pass) return std::unexpected(pass.error());
    return (*pass)(*this, scope);
}

LibResult<PostPathRepairReport> LocalLibrary::run_post_path_repair_artwork_pass(
    const std::function<bool()>& reads_press, const AlbumScope& scope) const {
    // Returns before reads_press can be called. The report's `skipped` stays false, so this case
    // does not look like a pass that skipped itself.
    if (nothing_in_scope(scope)) return PostPathRepairReport{};
    auto pass =
        registered(passes(), &PostScanPasses::post_path_repair_artwork_pass, "post_path_repair_artwork_pass");
    if (!pass) return std::unexpected(pass.error());
    // reads_press is handed on unexamined, empty or not; its meaning is settled inside the pass.
    return (*pass)(*this, reads_press, scope);
}

LibResult<std::uint32_t> LocalLibrary::repair_va_misfiled_albums(const AlbumScope& scope) const {
    if (nothing_in_scope(scope)) return 0u;
    auto pass = registered(passes(), &PostScanPasses::repair_va_misfiled_albums, "repair_va_misfiled_albums");
    if (!pass) return std::unexpected(pass.error());
    // Held until the pass has returned its count, so the whole repair runs on this one connection.
    auto w = write_conn();
    return (*pass)(w.conn(), scope);
}

}  // namespace velmora::engine::db
