#include "engine/identity/album_edits.hpp"

#include <filesystem>
#include <vector>

#include "engine/db/path_key.hpp"
#include "engine/identity/identity_key.hpp"

namespace velmora::engine::identity {

std::optional<std::string> parent_folder_key(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    return db::path_key_for(db::display_path(p.parent_path()));
}

db::SqlResult<std::set<std::string>> album_track_paths(db::Database& conn, std::int64_t album_id) {
    auto st = conn.prepare_cached(
        "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id "
        "WHERE t.album_id = ?1 AND t.status = 'present'");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
    std::set<std::string> keys;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto k = parent_folder_key(st->text(0))) keys.insert(std::move(*k));
    }
    return keys;
}

db::SqlResult<std::optional<std::int64_t>> apply_user_album_edits(db::Database& conn, std::int64_t file_id,
                                                                  std::string_view album_title) {
    auto path = conn.query_value("SELECT absolute_path FROM files WHERE id = ?1", {file_id});
    if (!path) return std::unexpected(path.error());
    if (!*path || !std::holds_alternative<std::string>(**path)) return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    auto folder = parent_folder_key(std::get<std::string>(**path));
    if (!folder) return std::optional<std::int64_t>{};
    std::string wanted = normalize_identity_text(album_title);
    std::vector<std::pair<std::int64_t, std::string>> edited;
    {
        auto st = conn.prepare_cached("SELECT id, title FROM albums WHERE user_edited = 1");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            edited.emplace_back(st->int64(0), st->text(1));
        }
    }
    for (const auto& [id, title] : edited) {
        if (normalize_identity_text(title) != wanted) continue;
        auto keys = album_track_paths(conn, id);
        if (!keys) return std::unexpected(keys.error());
        if (keys->contains(*folder)) return std::optional<std::int64_t>(id);
    }
    return std::optional<std::int64_t>{};
}

}  // namespace velmora::engine::identity
