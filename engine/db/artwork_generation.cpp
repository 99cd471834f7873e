/*
 * Keeps a one-row counter that triggers raise when a write may change the cover to be extracted
 * for an album. ensure_artwork_generation creates the row and brings the stored triggers to the
 * texts built here. A caller then looks, which reads and arms the counter in one transaction, does
 * its work and settles with the generation that look returned. The triggers and functions meet
 * only in that row: armed = 1 lets the next matching write raise the counter, and that raise
 * disarms it until another look.
 */
#include "engine/db/artwork_generation.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/db/schema_probe.hpp"
#include "engine/db/schema_setup.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/db/trigger_texts.hpp"

namespace velmora::engine::db {

namespace {

// The CHECK allows a single row, and OR IGNORE keeps its counter when the setup runs again. A NULL
// in settled means that no generation is recorded.
constexpr const char* kTableSql = R"SQL(
CREATE TABLE IF NOT EXISTS artwork_generation (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL,
    armed INTEGER NOT NULL,
    settled INTEGER
);
INSERT OR IGNORE INTO artwork_generation (id, generation, armed, settled) VALUES (1, 1, 1, NULL);
)SQL";

constexpr const char* kPrefix = "trg_artwork_generation_";
constexpr const char* kArmed = "(SELECT armed FROM artwork_generation WHERE id = 1) = 1";
// Raising and disarming are one update: after a look at 7, a thousand matching writes leave the
// counter at 8, not 1007.
constexpr const char* kRaise =
    "UPDATE artwork_generation SET generation = generation + 1, armed = 0 WHERE id = 1;";

// The album has no embedded or folder cover (or is no album at all).
std::string without_local_art(std::string_view album) {
    return fmt::format(
        "NOT EXISTS (SELECT 1 FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE a.id = {} AND "
        "w.source IN ('embedded', 'folder'))",
        album);
}

// The id of the album's first present track, in the order the extraction takes it.
std::string first_track(std::string_view album) {
    // A missing disc or track number counts as 0, so a track with no disc number comes before one
    // on disc 1. The id breaks ties, so the same rows give the same track.
    return fmt::format(
        "(SELECT o.id FROM tracks o WHERE o.album_id = {} AND o.status = 'present' ORDER BY "
        "COALESCE(o.disc_number, 0), COALESCE(o.track_number, 0), o.id LIMIT 1)",
        album);
}

// `changed`, the row's own columns, is asked before the counter is: a
// write that changes none of them (a forced rescan's) costs no lookup.
TriggerText trigger(std::string_view suffix, std::string_view event, std::string_view changed,
                    std::string_view rest = {}) {
    const std::string name = fmt::format("{}{}", kPrefix, suffix);
    // The brackets keep a list of OR comparisons in `changed` together before the AND. `rest` is
    // appended as it is, so it must start with " AND " and bracket its own ORs.
    const std::string when = changed.empty() ? fmt::format("{}{}", kArmed, rest)
                                             : fmt::format("({}) AND {}{}", changed, kArmed, rest);
    return {name,
            fmt::format("CREATE TRIGGER {} AFTER {} WHEN {} BEGIN\n  {}\nEND", name, event, when, kRaise)};
}

std::vector<TriggerText> wanted_triggers(Database& db) {
    std::vector<TriggerText> out;
    if (catalog_table_exists(db, "artwork")) {
        out.push_back(trigger("artwork_insert", "INSERT ON artwork", ""));
        out.push_back(trigger("artwork_update", "UPDATE ON artwork", ""));
        out.push_back(trigger("artwork_delete", "DELETE ON artwork", ""));
    }
    if (catalog_table_exists(db, "albums")) {
        out.push_back(trigger("albums_insert", "INSERT ON albums", ""));
        out.push_back(trigger("albums_delete", "DELETE ON albums", ""));
        // UPDATE OF fires when the column is named in the SET, even with an equal value, hence the
        // comparison. IS NOT also sees a change from or to NULL, where <> would give NULL and the
        // trigger would stay silent.
        out.push_back(trigger("albums_artwork", "UPDATE OF artwork_id ON albums",
                              "OLD.artwork_id IS NOT NEW.artwork_id"));
    }
    if (catalog_table_exists(db, "tracks")) {
        out.push_back(trigger("tracks_insert", "INSERT ON tracks", "NEW.status = 'present'",
                              " AND " + without_local_art("NEW.album_id")));
        out.push_back(trigger("tracks_delete", "DELETE ON tracks", "OLD.status = 'present'",
                              " AND " + without_local_art("OLD.album_id")));
        // A track that moves from album 3 to album 4 can change the first track of both, so it is
        // enough that either lacks local art.
        out.push_back(trigger(
            "tracks_order", "UPDATE OF album_id, file_id, status, disc_number, track_number ON tracks",
            "OLD.album_id IS NOT NEW.album_id OR OLD.file_id IS NOT NEW.file_id OR OLD.status IS NOT "
            "NEW.status OR OLD.disc_number IS NOT NEW.disc_number OR OLD.track_number IS NOT "
            "NEW.track_number",
            fmt::format(" AND ({} OR {})", without_local_art("OLD.album_id"),
                        without_local_art("NEW.album_id"))));
    }
    // Only the file of an album's first track is read for its cover.
    if (catalog_table_exists(db, "files") && catalog_table_exists(db, "tracks"))
        out.push_back(trigger(
            "files_first_track", "UPDATE OF absolute_path, size_bytes, modified_at ON files",
            "OLD.absolute_path IS NOT NEW.absolute_path OR OLD.size_bytes IS NOT NEW.size_bytes OR "
            "OLD.modified_at IS NOT NEW.modified_at",
            fmt::format(
                " AND EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = NEW.id AND t.status = 'present' "
                "AND {} AND t.id = {})",
                without_local_art("t.album_id"), first_track("t.album_id"))));
    return out;
}

}  // namespace

core::Status ensure_artwork_generation(Database& db) {
    if (auto r = db.execute_batch(kTableSql); !r)
        return core::fail(fmt::format("artwork generation setup failed: {}", r.error().message));
    std::vector<TriggerText> wanted;
    std::map<std::string, std::string> present;
    // The first function decides whether anything differs and leaves `wanted` and `present` for
    // the second, which replaces the triggers from them.
    return set_up_under_write_lock(
        db, "artwork generation", "artwork_generation_setup",
        [&]() -> core::Result<bool> {
            wanted = wanted_triggers(db);
            auto read = read_trigger_texts(db, kPrefix);
            if (!read) return std::unexpected(read.error());
            present = std::move(*read);
            return !same_trigger_texts(present, wanted);
        },
        [&]() -> core::Status {
            if (auto r = db.execute_batch(replace_triggers_sql(present, wanted)); !r)
                return core::fail(fmt::format("artwork generation setup failed: {}", r.error().message));
            // This raise does not ask whether the counter is armed: with both values at 7, the
            // generation becomes 8 and no longer equals the settled one.
            if (auto r = db.execute(
                    "UPDATE artwork_generation SET generation = generation + 1, armed = 0 WHERE id = 1");
                !r)
                return core::fail(fmt::format("artwork generation setup failed: {}", r.error().message));
            return {};
        });
}

core::Result<std::optional<ArtworkGenerationLook>> look_at_artwork_generation(Database& db) {
    if (!catalog_table_exists(db, "artwork_generation")) return std::optional<ArtworkGenerationLook>{};
    auto fail = [](const auto& e) {
        return core::fail(fmt::format("artwork generation read failed: {}", e));
    };
    // Immediate mode takes the write lock before the read. Otherwise another connection could
    // write between the read and the arming, and that change would leave a disarmed counter where
    // it was.
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!tx) return fail(tx.error().message);
    auto st = db.prepare("SELECT generation, settled FROM artwork_generation WHERE id = 1");
    if (!st) return fail(st.error().message);
    auto row = one_row(*st, [](Statement& r) { return ArtworkGenerationLook{r.int64(0), r.opt_int64(1)}; });
    if (!row) return fail(row.error().message);
    if (!*row) return std::optional<ArtworkGenerationLook>{};
    // A look at a counter already armed changes no row.
    if (auto r = db.execute("UPDATE artwork_generation SET armed = 1 WHERE id = 1 AND armed = 0"); !r)
        return fail(r.error().message);
    if (auto c = tx->commit(); !c) return fail(c.error().message);
    return std::optional<ArtworkGenerationLook>{**row};
}

// Stores the generation the work started from, not the current one: if a write raised 7 to 8
// meanwhile, settled = 7 still shows that there is something new. Neither the counter nor its
// armed flag is touched.
core::Status settle_artwork_generation(Database& db, std::optional<std::int64_t> generation) {
    auto r = db.execute("UPDATE artwork_generation SET settled = ?1 WHERE id = 1",
                        {generation ? SqlValue(*generation) : SqlValue(std::monostate{})});
    if (!r) return core::fail(fmt::format("artwork generation write failed: {}", r.error().message));
    return {};
}

}  // namespace velmora::engine::db
