/*
 * Packs the artwork code into callbacks that the folder walk and the post-scan passes can call
 * without knowing its types. The two sets differ in lifetime: walk hooks capture shared pointers
 * and copies, while the passes capture this object and build an AlbumArtwork for the library they
 * are given. Both sets use the same probe memo and thumbnail maker, so what one learns is there
 * for the other.
 */
#include "engine/artwork/artwork_services.hpp"

#include "engine/artwork/embedded.hpp"
#include "engine/artwork/repair.hpp"
#include "engine/artwork/sidecar.hpp"
#include "engine/tags/embedded_pictures.hpp"

namespace velmora::engine::artwork {

namespace fs = std::filesystem;

scanner::WalkArtworkHooks ArtworkServices::walk_hooks() const {
    scanner::WalkArtworkHooks h;
    // Keeps three outcomes apart: an error stays an error, no candidate becomes an empty optional,
    // and a candidate has its bytes moved, not copied, into the walk's picture type.
    auto to_picture = [](db::LibResult<std::optional<ArtworkCandidate>> r)
        -> db::LibResult<std::optional<scanner::Picture>> {
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::optional<scanner::Picture>{};
        return scanner::Picture{(*r)->source, (*r)->mime_type, std::move((*r)->data)};
    };
    h.first_sidecar_candidate = [](const fs::path& p) -> std::optional<std::string> {
        auto c = sidecar_cover_candidates(p);
        if (c.empty()) return std::nullopt;
        // Only the first candidate is reported; an empty list was ruled out above, as front()
        // needs an element.
        return c.front().string();
    };
    // The hooks run in walk helper tasks that may outlive the scan: each
    // keeps its own share of the session and copies of the limits.
    h.read_embedded_artwork = [warnings = warnings_, limits = limits_.image, to_picture](const fs::path& p) {
        return to_picture(read_embedded_artwork(p, *warnings, limits));
    };
    h.embedded_picture_cap = limits_.image.max_bytes;
    // For pictures the walk has already read: they are moved into the tag reader's type, and the
    // first that fits the limits is returned, or none.
    h.fit_embedded_pictures = [limits = limits_.image](std::vector<scanner::Picture> pictures) {
        std::vector<tags::EmbeddedPicture> found;
        found.reserve(pictures.size());
        for (auto& p : pictures) found.push_back({std::move(p.mime_type), std::move(p.data)});
        auto c = first_fitting_picture(std::move(found), limits);
        if (!c) return std::optional<scanner::Picture>{};
        return std::optional<scanner::Picture>(scanner::Picture{c->source, c->mime_type, std::move(c->data)});
    };
    // The embedded picture is not looked for here, so call this only after a read that found none.
    // The wider note, no local art at all, needs both the folder stamps and the absence of a
    // sidecar cover; otherwise only the missing embedded picture is noted.
    h.remember_missing_art = [memo = memo_](const fs::path& file, const ProbeStamp& stamp) {
        if (!probe_memo_applies(file)) return;
        // The file's stamp was taken at the read's open, the folders' are
        // taken before their covers are looked for: a change during either
        // leaves stamps that no longer match.
        auto stamps = LocalArtProbeMemo::local_art_stamps(file, stamp);
        if (stamps && !has_sidecar_cover(file))
            memo->note_without_local_art(file, std::move(*stamps));
        else
            memo->note_without_embedded(file, stamp);
    };
    h.harvest_sidecar_covers = [warnings = warnings_, limits = limits_, to_picture](const fs::path& p) {
        return to_picture(harvest_sidecar_covers(p, *warnings, limits));
    };
    h.probe_artwork_picture = [warnings = warnings_, io = io_, timings = timings_, limits = limits_,
                               memo = memo_, thumbs = thumbs_](
                                  const db::LocalLibrary& lib,
                                  const scanner::Picture& pic) -> std::optional<scanner::WalkArtworkProbe> {
        // A temporary AlbumArtwork bound to the given library does the work, sharing this object's
        // memo and thumbnail maker. The catalog gets no row from it; a failure is reduced to no
        // probe, without its reason.
        auto p = AlbumArtwork(lib, warnings, io, timings, limits, memo, thumbs)
                     .prepare_artwork_record(ArtworkCandidate{pic.source, pic.mime_type, pic.data});
        if (!p) return std::nullopt;
        scanner::WalkArtworkProbe w;
        w.existing_artwork_id = p->known_artwork_id;
        if (p->width) w.width = *p->width;
        if (p->height) w.height = *p->height;
        w.source = p->source;
        w.mime_type = p->mime_type;
        w.hash = p->hash;
        w.thumb_key = p->thumb_key;
        w.artwork_file_path = p->cover_path.value_or("");
        return w;
    };
    return h;
}

// Each pass captures this, so this object must outlive every use of passes, unlike the walk hooks.
void ArtworkServices::add_post_scan_passes(db::PostScanPasses& passes) const {
    passes.repair_split_album_artwork = [this](const db::LocalLibrary& lib) {
        // A named local, so it outlives the ArtworkRepair built from it in the next statement.
        auto art = for_library(lib);
        return ArtworkRepair(art).repair_split_album_artwork();
    };
    passes.clear_stale_cover_urls = [this](const db::LocalLibrary& lib, const db::AlbumScope& scope) {
        auto art = for_library(lib);
        return ArtworkRepair(art).clear_stale_cover_urls(scope);
    };
    passes.post_path_repair_artwork_pass = [this](const db::LocalLibrary& lib,
                                                  const std::function<bool()>& reads_press,
                                                  const db::AlbumScope& scope) {
        auto art = for_library(lib);
        return ArtworkRepair(art).post_path_repair_artwork_pass(reads_press, scope,
                                                                PostPathFiles::AsCatalogued);
    };
    passes.artwork_source_counts = [this](const db::LocalLibrary& lib) {
        return for_library(lib).artwork_source_counts();
    };
}

}  // namespace velmora::engine::artwork
