#pragma once
// What the materialisation tests share: a real catalog whose files are
// real tagged FLAC files read by the tag reader (Library), or rows staged
// by hand (stage, simple), and the catalog compared as text.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/db/local_library.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/tags/materialize.hpp"
#include "engine/tags/read_tags_job.hpp"
#include "engine/tags/staged_tags.hpp"
#include "engine/tags/tag_scan_state.hpp"
#include "support/tag_fixtures.hpp"
#include "tags_test_support.hpp"

namespace velmora::engine::tags::test {

// The rows the queries give, one per line: a catalog compared as text.
inline std::string rows_text(const Catalog& cat, std::initializer_list<const char*> queries) {
    std::string out;
    for (const char* sql : queries)
        for (const auto& row : cat.strings(sql)) out += row + "\n";
    return out;
}

// A catalog whose files are real FLAC files, read by the tag reader, and
// the materialiser over it.
struct Library {
    Catalog cat;
    scanner::ScanProgress walked;
    TagScanState state;
    scanner::HelperThreads probes{kProbeThreadName, kProbeLimits};
    ReadTagsJobs jobs{*cat.lib, state, probes};
    Materializer mat{*cat.lib, state, walked};
    std::vector<std::int64_t> files;

    void add(const std::filesystem::path& dir, const std::string& name,
             const velmora::test::AudioTags& tags) {
        auto p = velmora::test::make_plain_audio(dir, name, "flac");
        velmora::test::write_tags(p, velmora::test::TagStyle::Vorbis, tags);
        walked.register_walked_audio_file(p);
        files.push_back(cat.add_file(p));
    }
    // Albums of `tracks` numbered tracks by one band, each in a folder of its
    // own name.
    void add_band_albums(std::initializer_list<const char*> titles, int tracks) {
        for (const auto* album : titles)
            for (int i = 1; i <= tracks; ++i)
                add(cat.music / album, fmt::format("{}{}", album, i),
                    {{"title", fmt::format("{} {}", album, i)},
                     {"artist", "Band"},
                     {"album", album},
                     {"track", std::to_string(i)}});
    }
    void read_all() {
        for (auto id : files)
            if (auto r = jobs.run_read_tags_job(id, std::nullopt); !r)
                throw std::runtime_error(r.error().text());
    }
    std::vector<std::string> albums() const {
        return cat.strings(
            "SELECT a.title || '|' || COALESCE(ar.name, '-') || '|' || COALESCE(a.track_count, 0) || '|' || "
            "COALESCE(a.disc_count, 0) FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id ORDER "
            "BY a.title");
    }
    std::string snapshot() const {
        return rows_text(
            cat, {"SELECT id || ':' || title || ':' || sort_title || ':' || album_artist_id || ':' || "
                  "COALESCE(identity_key, '') FROM albums ORDER BY id",
                  "SELECT id || ':' || file_id || ':' || title || ':' || album_id || ':' || "
                  "COALESCE(track_number, 0) || ':' || COALESCE(disc_number, 0) FROM tracks ORDER BY id",
                  "SELECT id || ':' || name || ':' || sort_name FROM artists ORDER BY id",
                  "SELECT track_id || ':' || artist_id || ':' || role FROM track_artists ORDER BY 1",
                  "SELECT album_id || ':' || artist_id FROM album_artists ORDER BY 1",
                  "SELECT track_id || ':' || genre_id FROM track_genres ORDER BY 1"});
    }
};

inline StagedTrackTags simple(const std::string& title, const std::string& album, std::int64_t track) {
    StagedTrackTags t;
    t.title = title;
    t.album = album;
    t.artists = {"Solo"};
    t.album_artist = "Solo";
    t.track_number = track;
    return t;
}

inline void stage(Catalog& cat, std::int64_t file, const std::string& json, std::int64_t folder = 0) {
    auto w = cat.lib->write_conn();
    auto r = w->execute(
        "INSERT OR REPLACE INTO staged_tags (file_id, folder_id, tags_json, created_at) VALUES (?1, ?2, ?3, "
        "?4)",
        {file, folder ? folder : cat.folder_id, json, db::now_timestamp_text()});
    if (!r) throw std::runtime_error(r.error().text());
}

// The identifier table, which the catalog's own schema leaves to a later step.
inline void add_stable_ids_table(Catalog& cat) {
    cat.exec(
        "CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, row_id INTEGER NOT "
        "NULL, fingerprint TEXT NOT NULL, created_at INTEGER NOT NULL)");
}

}  // namespace velmora::engine::tags::test
