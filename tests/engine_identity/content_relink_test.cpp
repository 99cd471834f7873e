// Content relink of moved files at scan start and at walk time, with real
// files and the BLAKE3 digests b3sum gives.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "engine/identity/content_relink.hpp"
#include "engine/scanner/progress.hpp"
#include "identity_test_support.hpp"
#include "support/text_files.hpp"

namespace velmora::engine::identity {
namespace {

namespace fs = std::filesystem;
using test::Rows;

using velmora::test::b3sum;

struct Files : Rows {
    scanner::ScanProgress progress;
    // A real file and its row; the row's id.
    std::int64_t file(const fs::path& rel, const std::string& content, const std::string& status,
                      std::optional<std::string> hash = std::nullopt) {
        fs::path p = music / rel;
        fs::create_directories(p.parent_path());
        if (status == "present") std::ofstream(p, std::ios::binary) << content;
        auto w = lib->write_conn();
        auto r = w->execute(
            "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, extension, "
            "size_bytes, "
            "modified_at, status, content_hash) VALUES (?1, ?2, ?2, ?3, ?4, 'flac', ?5, ?6, ?7, ?8)",
            {folder_id, p.string(), rel.string(), p.filename().string(), std::int64_t(content.size()),
             status == "present" ? "2025-02-02T00:00:00+00:00" : "2025-01-01T00:00:00+00:00", status,
             hash ? db::SqlValue{*hash} : db::SqlValue{}});
        if (!r) throw std::runtime_error(r.error().text());
        std::int64_t id = w->last_insert_rowid();
        (void)w->execute(
            "INSERT INTO tracks (file_id, title, sort_title, status, created_at, updated_at) "
            "VALUES (?1, 't', 't', ?2, 't', 't')",
            {id, status});
        return id;
    }
    // `added_after`: the walk's new paths, none at a scan's start.
    std::uint64_t relink(ContentRelinkTimings t = {},
                         std::optional<std::int64_t> added_after = std::nullopt) {
        ContentRelink relinker(progress, t);
        auto n = relinker.relink_folder_moves(*lib, folder_id, added_after);
        EXPECT_TRUE(n) << n.error().text();
        return n.value_or(999);
    }
    std::string where(std::int64_t id) const {
        return text(fmt::format("SELECT status || ':' || relative_path FROM files WHERE id = {}", id));
    }
};

// Two albums with a track of one name and size: the folder of one goes, and
// its row (not yet hashed) must not take over the other's file, which the
// walk did not add.
TEST(ContentRelink, AFileThatWasThereBeforeTheWalkIsNoMoveTarget) {
    Files c;
    const std::string content(4'000, 'k');
    auto gone = c.file("Gone/t1.flac", content, "missing");
    auto kept = c.file("Kept/t1.flac", content, "present");
    const auto walk_start = kept;  // the walk added nothing
    EXPECT_EQ(c.relink({}, walk_start), 0u);
    EXPECT_EQ(c.where(gone), "missing:Gone/t1.flac");
    EXPECT_EQ(c.where(kept), "present:Kept/t1.flac");
    // A copy the walk did add is where the file went.
    auto fresh = c.file("Moved/t1.flac", content, "present");
    EXPECT_EQ(c.relink({}, walk_start), 1u);
    EXPECT_EQ(c.where(gone), "present:Moved/t1.flac");
    EXPECT_EQ(c.where(kept), "present:Kept/t1.flac");
    EXPECT_EQ(c.value(fmt::format("SELECT COUNT(*) FROM files WHERE id = {}", fresh)), 0);
}

TEST(ContentRelink, MissingRowTakesOverItsFileAtTheNewPath) {
    Files c;
    std::string content(70'000, 'x');  // more than one read
    fs::path moved = c.music / "new" / "Song.flac";
    fs::create_directories(moved.parent_path());
    std::ofstream(moved, std::ios::binary) << content;
    std::string digest = b3sum(moved);
    fs::remove(moved);
    auto missing = c.file("old/song.flac", content, "missing", digest);
    auto track = c.value(fmt::format("SELECT id FROM tracks WHERE file_id = {}", missing));
    auto fresh = c.file("new/Song.flac", content, "present");
    c.exec(
        fmt::format("INSERT INTO scan_skips (file_path, reason_code, category, first_seen_at, last_seen_at) "
                    "VALUES ('{}', 'moved_ambiguous', 'other', 't', 't')",
                    (c.music / "old/song.flac").string()));

    EXPECT_EQ(c.relink(), 1u);  // names equal up to ASCII case, digests equal
    EXPECT_EQ(c.where(missing), "present:new/Song.flac");
    EXPECT_EQ(c.value(fmt::format("SELECT COUNT(*) FROM files WHERE id = {}", fresh)), 0);
    EXPECT_EQ(c.value(fmt::format("SELECT file_id FROM tracks WHERE id = {}", track)), missing);
    EXPECT_EQ(c.text(fmt::format("SELECT status FROM tracks WHERE id = {}", track)), "present");
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
    EXPECT_EQ(c.progress.counters().relink_hashed_files.load(), 1u);
    EXPECT_EQ(c.progress.relinked_file_count(), 1u);
    EXPECT_EQ(c.relink(), 0u);
}

// After a walk its new paths are where a vanished file of their name and
// size went, unless the content says otherwise; at a scan's start, before
// any walk, only the same content makes a present file the moved one.
TEST(ContentRelink, Decisions) {
    struct Case {
        const char* name;
        bool missing_hash;
        int copies;         // same-named present files
        bool wrong_digest;  // the present file's content differs
        std::uint64_t budget_files;
        bool walk_added;       // the walk added the copies; else the scan starts
        std::string expected;  // "relinked", "missing" or "ambiguous"
    };
    for (const Case& k : {Case{"no hash: unique name", false, 1, false, 400, true, "relinked"},
                          Case{"digests differ", true, 1, true, 400, true, "missing"},
                          Case{"budget spent: unique name", true, 1, true, 0, true, "relinked"},
                          Case{"two copies, no hash", false, 2, false, 400, true, "ambiguous"},
                          Case{"two copies with hashes, none equal", true, 2, true, 400, true, "ambiguous"},
                          Case{"scan start, no hash: unique name", false, 1, false, 400, false, "missing"},
                          Case{"scan start, two copies, no hash", false, 2, false, 400, false, "missing"},
                          Case{"scan start, budget spent", true, 1, true, 0, false, "missing"},
                          Case{"scan start, digests differ", true, 1, true, 400, false, "missing"}}) {
        SCOPED_TRACE(k.name);
        Files c;
        std::string content = "abcdef";
        std::optional<std::string> hash;
        if (k.missing_hash) hash = std::string(64, '0');
        auto missing = c.file("old/a.flac", content, "missing", hash);
        for (int i = 0; i < k.copies; ++i)
            c.file(fmt::format("new{}/a.flac", i), k.wrong_digest ? "ghijkl" : content, "present",
                   k.copies > 1 && k.missing_hash ? std::optional<std::string>(std::string(64, '1'))
                                                  : std::nullopt);
        ContentRelinkTimings t;
        t.hash_budget_files = k.budget_files;
        c.relink(t, k.walk_added ? std::optional<std::int64_t>(missing) : std::nullopt);
        if (k.expected == "relinked") {
            EXPECT_EQ(c.where(missing), "present:new0/a.flac");
        } else {
            EXPECT_EQ(c.where(missing), "missing:old/a.flac");
        }
        EXPECT_EQ(c.value("SELECT COUNT(*) FROM scan_skips WHERE reason_code = 'moved_ambiguous' AND "
                          "reason_detail = 'moved? multiple matches (2) — not guessing'"),
                  k.expected == "ambiguous" ? 1 : 0);
    }
}

TEST(ContentRelink, WalkTimeBySizeAndName) {
    Files c;
    auto gone = c.file("old/Track.flac", "12345", "present");  // its file is not on disk
    fs::remove(c.music / "old/Track.flac");
    scanner::PreparedScanFile f;
    f.absolute_path = (c.music / "new/track.FLAC").string();
    f.relative_path = "new/track.FLAC";
    f.file_name = "track.FLAC";
    f.extension = "flac";
    f.size = 5;
    f.modified_at = "2025-03-03T00:00:00+00:00";
    auto w = c.lib->write_conn();
    auto r = relink_by_size_and_name(*w, c.folder_id, f, "now", c.progress.counters());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, gone);
    EXPECT_EQ(c.progress.relinked_file_count(), 1u);
    // Names that differ in a non-ASCII letter's case are different names.
    EXPECT_FALSE(same_file_name("\xC3\x89t\xC3\xA9.flac", "\xC3\xA9t\xC3\xA9.flac"));
    EXPECT_TRUE(same_file_name("ABC.flac", "abc.FLAC"));
}

}  // namespace
}  // namespace velmora::engine::identity
