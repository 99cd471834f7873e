// The page's album edit: title, year and album artist through the engine's
// atomic edit (which may fold fragment rows into one keeper), then disc
// count, cover, genre and the enrichment mark on the same write connection.
#include <chrono>

#include <fmt/format.h>

#include "app/catalog_edit_rows.hpp"
#include "app/desktop_library.hpp"
#include "commands/records_library.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/local_library.hpp"
#include "engine/identity/text_util.hpp"
#include "library/covers/album_covers.hpp"
#include "library/covers/cover_fetch.hpp"
#include "library/maintenance/album_edits.hpp"
#include "library/maintenance/genre_edit.hpp"
#include "renderers/peer_policy.hpp"

namespace velmora::app {

namespace {
constexpr const char* kTarget = "velmora::app::album_edit";
constexpr std::string_view kCommand = "local_library_update_album";
using engine::identity::unicode_lower;
}  // namespace

commands::CommandResult DesktopLibrary::update_album(const commands::CallArgs& a,
                                                     library::ScanActivity& scan) {
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG(kTarget, "entry command={}", kCommand);
    const auto id_text = a.get<std::string>("id");
    auto body = [&]() -> core::Result<commands::AlbumUpdateResult> {
        // An edit under a scan would be overwritten by it: refused, not answered as done.
        if (scan.scan_blocks_interactive_reads()) {
            VLOG_DEBUG(kTarget, "[local_library] {} skipped — scan active", kCommand);
            return core::fail(std::string(kEditsDuringScan));
        }
        // The cover is taken before any catalog work; no connection is held
        // while the download runs.
        std::optional<library::CoverImage> cover;
        if (auto url = a.opt<std::string>("coverUrl")) {
            const auto u = std::string(core::trim_unicode(*url));
            if (u.starts_with("http://") || u.starts_with("https://")) {
                // The page may name any host: like a device's URLs, this one
                // never reaches loopback or link-local services.
                auto fetch = cover_fetch_;
                fetch.connect_policy = &renderers::peer_connect_policy();
                if (auto got = library::fetch_cover_bytes(u, fetch))
                    cover = library::CoverImage{std::move(got->bytes), std::move(got->mime), {}};
                else
                    VLOG_WARN(kTarget, "[local_library] cover download failed: {}", got.error().message);
            }
        }
        if (!cover) {
            // A given path wins over inline bytes, even when it cannot be read.
            if (auto path = a.opt<std::string>("coverPath")) {
                if (auto c = library::read_cover_file(*path)) cover = std::move(*c);
            } else if (auto b64 = a.opt<std::string>("coverBytesB64")) {
                if (auto c = library::decode_cover_base64(*b64, a.opt<std::string>("coverMime")))
                    cover = std::move(*c);
            }
        }

        auto conn = catalog_->write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        auto& db = *conn;
        auto album = existing_catalog_row(db, "albums", "album", id_text);
        if (!album) return std::unexpected(album.error());
        std::int64_t album_id = *album;

        commands::AlbumUpdateResult out;
        library::AlbumEditRequest edit;
        if (auto t = a.opt<std::string>("title")) {
            edit.title = *t;
            out.fields_updated.emplace_back("title");
        }
        if (auto y = a.opt<std::int32_t>("year")) {
            edit.year = *y;
            out.fields_updated.emplace_back("year");
        }
        if (auto name = a.opt<std::string>("albumArtist")) {
            auto found = db.query_value("SELECT id FROM artists WHERE name = ?1", {*name});
            if (found && *found && std::holds_alternative<std::int64_t>(**found)) {
                edit.album_artist_id = std::get<std::int64_t>(**found);
            } else {
                auto ins = db.execute("INSERT INTO artists(name, sort_name) VALUES (?1, ?2)",
                                      {*name, unicode_lower(*name)});
                if (!ins) return core::fail("artist lookup/create: " + ins.error().message);
                edit.album_artist_id = db.last_insert_rowid();
            }
            out.fields_updated.emplace_back("album_artist");
        }
        if (edit.title || edit.year || edit.album_artist_id) {
            auto applied = library::apply_album_edit(db, album_id, edit, engine::db::now_timestamp_text());
            if (!applied) return core::fail("atomic album edit: " + applied.error().text());
            if (applied->keeper_album_id != album_id)
                VLOG_INFO(kTarget, "[local_library] album edit merged {} fragment rows into keeper {}",
                          applied->merged_album_ids.size(), applied->keeper_album_id);
            VLOG_INFO(kTarget, "[local_library] album_edit_atomic identity_key={} tracks_repointed={}",
                      applied->identity_key, applied->tracks_repointed);
            album_id = applied->keeper_album_id;
        }
        if (auto discs = a.opt<std::int32_t>("discCount")) {
            auto r = db.execute(
                "UPDATE albums SET disc_count = ?1, user_edited = 1, "
                "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
                {std::int64_t{*discs}, album_id});
            if (!r) return core::fail("update album disc_count: " + r.error().message);
            out.fields_updated.emplace_back("disc_count");
        }
        if (cover) {
            auto hash = catalog_->covers().save_album_cover(db, album_id, cover->data, cover->mime);
            if (hash) {
                out.fields_updated.emplace_back("cover_art");
                out.cover_hash = *hash;
                VLOG_INFO(kTarget, "[local_library] attached cover hash={} album={}", *hash, album_id);
                engine_.events().notify_catalog_changed("cover_maintain");
            } else {
                VLOG_WARN(kTarget, "[local_library] persist cover failed: {}", hash.error().message);
            }
        }
        if (auto genre = a.opt<std::string>("genre");
            genre && !std::string(core::trim_unicode(*genre)).empty()) {
            if (auto st =
                    library::set_album_track_genres(db, album_id, std::string(core::trim_unicode(*genre)));
                !st)
                return std::unexpected(st.error());
            out.fields_updated.emplace_back("genre");
        }
        if (auto mark = a.opt<std::string>("enrichmentAttemptedAt")) {
            auto r = db.execute(
                "UPDATE albums SET enrichment_attempted_at = ?1, "
                "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
                {*mark, album_id});
            if (!r) return core::fail("update album enrichment_attempted_at: " + r.error().message);
            out.fields_updated.emplace_back("enrichment_attempted_at");
        }
        auto version = engine::db::bump_catalog_version(db);
        if (!version) return std::unexpected(version.error());
        out.id = album_id;
        out.new_catalog_version = *version;
        return out;
    };
    auto result = body();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (!result) {
        VLOG_ERROR(kTarget, "failed command={} duration_ms={} error={}", kCommand, ms,
                   core::log_field(result.error().message, core::kLogErrorTextMaxBytes));
        return std::unexpected(result.error());
    }
    VLOG_DEBUG(kTarget, "exit command={} duration_ms={}", kCommand, ms);
    return result->to_json();
}

}  // namespace velmora::app
