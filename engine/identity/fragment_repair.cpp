/*
 * Finds album rows that are pieces of one album and folds each group into a single row. The finder
 * buckets albums by folder and normalised title, splits each bucket by the disc and media class in
 * the identity key, and keeps the parts holding at least two different keys. The repair takes that
 * list once, reloads the rows of each group, chooses the values to keep and hands the ids to the
 * album merge. An error stops the run with earlier groups already merged, so undoing them is up to
 * the caller's transaction.
 */
#include "engine/identity/fragment_repair.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/identity/album_edits.hpp"
#include "engine/identity/identity_key.hpp"

namespace velmora::engine::identity {

namespace {

// Keeps empty fields, so a key with five separators gives six fields even when the last is blank,
// and an empty key gives one empty field.
std::vector<std::string> key_fields(std::string_view key) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = key.find(kKeySeparator, start);
        out.emplace_back(key.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

std::string join_ids(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(a) + b, UINT32_MAX));
}

}  // namespace

db::SqlResult<std::vector<std::vector<std::int64_t>>> find_identity_fragment_groups(db::Database& conn) {
    auto paths = load_album_track_paths(conn);
    if (!paths) return std::unexpected(paths.error());
    // The set absorbs repeats, since an album has one path per track. An album with tracks in two
    // folders lands in two buckets and can so appear in two groups.
    std::map<std::pair<std::string, std::string>, std::set<std::int64_t>> by_dir_title;
    for (const auto& [album_id, title, path] : *paths)
        if (auto dir = parent_folder_key(path))
            by_dir_title[{*dir, normalize_identity_text(title)}].insert(album_id);

    std::vector<std::vector<std::int64_t>> groups;
    for (const auto& [where, ids] : by_dir_title) {
        if (ids.size() < 2) continue;
        // Partitioned by the key's (disc, media class); rows without a
        // well-formed key join the only partition when there is one.
        std::map<std::pair<std::string, std::string>, std::vector<AlbumIdentityRow>> parts;
        std::vector<AlbumIdentityRow> keyless;
        for (auto id : ids) {
            auto row = load_album_identity_rows(conn, id);
            if (!row || !*row) continue;
            std::string key(core::trim((*row)->identity_key.value_or("")));
            auto fields = key_fields(key);
            if (key.empty() || fields.size() != 6) {
                keyless.push_back(std::move(**row));
                continue;
            }
            // Field 2 is the disc and field 3 the media class, in the order
            // compose_album_identity_key writes them.
            parts[{fields[2], fields[3]}].push_back(std::move(**row));
        }
        // With two or more partitions nothing tells which one a keyless row belongs to, so it is
        // left out.
        if (parts.size() == 1)
            for (auto& r : keyless) parts.begin()->second.push_back(std::move(r));
        for (const auto& [disc_media, rows] : parts) {
            // Blank keys are not counted: one keyed row plus one without a key is a single key and
            // forms no group, while a malformed but non-blank key does count as a second one.
            std::set<std::string> keys;
            for (const auto& r : rows)
                if (auto k = core::trim(r.identity_key.value_or("")); !k.empty()) keys.emplace(k);
            if (keys.size() < 2) continue;
            std::vector<std::int64_t> g;
            for (const auto& r : rows) g.push_back(r.id);
            // Keyless rows were appended after the keyed ones, so the ids may be out of order
            // here.
            std::sort(g.begin(), g.end());
            groups.push_back(std::move(g));
        }
    }
    return groups;
}

db::SqlResult<std::uint32_t> count_identity_fragment_groups(db::Database& conn) {
    auto groups = find_identity_fragment_groups(conn);
    if (!groups) return std::unexpected(groups.error());
    return static_cast<std::uint32_t>(std::min<std::size_t>(groups->size(), UINT32_MAX));
}

db::SqlResult<db::FragmentRepairCounts> repair_identity_fragments(db::Database& conn,
                                                                  const std::string& now) {
    auto groups = find_identity_fragment_groups(conn);
    if (!groups) return std::unexpected(groups.error());
    db::FragmentRepairCounts counts;
    for (const auto& ids : *groups) {
        std::vector<AlbumIdentityRow> rows;
        // Read again because merging an earlier group may have changed these albums; an id that no
        // longer loads is dropped, and a group left with one row is skipped.
        for (auto id : ids) {
            auto row = load_album_identity_rows(conn, id);
            if (!row) return std::unexpected(row.error());
            if (*row) rows.push_back(std::move(**row));
        }
        if (rows.size() < 2) continue;
        // The values the merged album carries: the user-edited album with the
        // most tracks (lower id on ties), else the group's first album.
        const AlbumIdentityRow* target = nullptr;
        std::size_t edited = 0;
        // Example: of edited albums 4 with 10 tracks and 9 with 12, album 9 wins; with 12 tracks
        // each, album 4 does. target points into rows, which must not change from here on.
        for (const auto& r : rows) {
            if (!r.user_edited) continue;
            ++edited;
            if (!target || r.track_count > target->track_count ||
                (r.track_count == target->track_count && r.id < target->id))
                target = &r;
        }
        if (!target) target = &rows.front();
        // Two hand edits and an unedited fragment naming another artist:
        // which one the user meant is not ours to guess.
        if (target->album_artist_id && edited > 1 &&
            std::any_of(rows.begin(), rows.end(), [&](const AlbumIdentityRow& r) {
                // A fragment without an album artist does not count as disagreeing, and neither do
                // two edited rows with different artists; there the target's artist is used.
                return !r.user_edited && r.album_artist_id && *r.album_artist_id != *target->album_artist_id;
            }))
            continue;
        const AlbumEdit values{target->title, target->year, target->album_artist_id};
        const std::string norm_title = rows.front().title;
        auto merged = merge_album_into(conn, ids, values, now);
        if (!merged) return std::unexpected(merged.error());
        // A merge that folded nothing is neither logged nor counted.
        if (merged->merged_album_ids.empty()) continue;
        VEVENT_INFO("velmora_local::album_edits", "identity_fragments_merged",
                    {{"keeper", std::to_string(merged->keeper_album_id)},
                     {"merged", join_ids(merged->merged_album_ids)},
                     {"norm_title", norm_title}});
        counts.groups_merged = sat_add(counts.groups_merged, 1);
        // One row of the group survives, so a group of three adds two.
        counts.albums_collapsed = sat_add(counts.albums_collapsed, rows.size() - 1);
    }
    return counts;
}

}  // namespace velmora::engine::identity
