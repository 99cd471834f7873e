/*
 * Checks how LocalLibrary runs the post-scan passes registered with it in a PostScanPasses value.
 * A test creates an Opened fixture, fills the struct with lambdas that note what they saw in test
 * locals, opens the catalog again with them and then calls the facade methods. Passes that take a
 * Database run on the library's write connection with the write lock held, while passes that take
 * a LocalLibrary run unlocked and get connections themselves. The remaining tests cover empty
 * album scopes, errors returned by a pass, and passes that were not registered.
 */
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "engine/db/post_scan_passes.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

using namespace std::chrono_literals;

struct Opened {
    velmora::test::TempEnv env;
    // Declared after env because its config points into env's support directory. Members are
    // destroyed in reverse order, so the library goes before the environment does.
    LocalLibrary lib = *LocalLibrary::create(test::test_config(env.support()));
    // Opens the catalog again with these passes.
    void open_with(PostScanPasses passes) {
        // The new library is fully created on the same support directory before it replaces the
        // old one, so both exist for a moment. The Opened object keeps its address, which is why
        // passes may capture it by reference before this call.
        lib = *LocalLibrary::create(test::test_config(env.support()), LibraryServices{std::move(passes), {}});
    }

    // Reads through the read connection, so a value written by a pass shows up here only once
    // other connections can see it. A failed query and a missing key both give nullopt; a value
    // that is not text would throw in std::get.
    std::optional<std::string> meta(const std::string& key) const {
        auto r = lib.read_conn();
        auto v = r->query_value("SELECT value FROM library_meta WHERE key = ?1", {key});
        if (!v || !*v) return std::nullopt;
        return std::get<std::string>(**v);
    }
    // Asks with zero wait, so a busy lock gives false at once instead of blocking the test. The
    // guard is a temporary and is released again before the function returns.
    bool write_lock_free() const { return lib.try_write_conn_bounded_quiet(0ns).has_value(); }
};

// The REPLACE form matters because one test calls the same pass twice, and the second write of
// that key must not fail.
LibStatus put_meta(Database& db, const std::string& key, const std::string& value) {
    auto r = db.execute("INSERT OR REPLACE INTO library_meta (key, value) VALUES (?1, ?2)", {key, value});
    if (!r) return sql_fail(r.error());
    return {};
}

// What a pass run under the write lock saw.
struct Seen {
    // Kept only to compare addresses with the library's write connection; nothing is run through
    // it.
    Database* conn = nullptr;
    std::string holder;
    // AlbumScope is itself optional, so there are two levels: the outer one is empty when the pass
    // takes no scope, the inner one when the pass was given nullopt.
    std::optional<AlbumScope> scope;
    int calls = 0;
};

// Has to be called from inside the pass, since the lock holder is looked up at that moment. It
// also writes a row named after the pass, which the test later looks for from the read connection.
void record(Seen& s, Database& db, const std::string& name, std::optional<AlbumScope> scope = std::nullopt) {
    ++s.calls;
    s.conn = &db;
    auto h = current_write_lock_holder();
    // The label is copied because the holder entry belongs to the running pass. With no holder the
    // text stays empty and the prefix check in the test fails.
    s.holder = h ? h->label : "";
    s.scope = std::move(scope);
    EXPECT_TRUE(put_meta(db, name, "written"));
}

TEST(PostScanPassesTest, WriteLockPassesRunOnTheWriteConnectionUnderTheirOwnLabels) {
    Opened o;
    std::map<std::string, Seen> seen;
    // The four passes return 11, 12, 13 and 14, so a facade method wired to the wrong pass is
    // caught by its result as well as by the recorded name.
    PostScanPasses p;
    p.detect_compilations = [&](Database& db) -> LibResult<std::uint32_t> {
        record(seen["detect_compilations"], db, "detect_compilations");
        return 11u;
    };
    p.split_albums_by_disc = [&](Database& db, const AlbumScope& s) -> LibResult<std::uint32_t> {
        record(seen["split_albums_by_disc"], db, "split_albums_by_disc", s);
        return 12u;
    };
    p.normalize_aiff_extensions = [&](Database& db) -> LibResult<std::uint32_t> {
        record(seen["normalize_aiff_extensions"], db, "normalize_aiff_extensions");
        return 13u;
    };
    p.repair_va_misfiled_albums = [&](Database& db, const AlbumScope& s) -> LibResult<std::uint32_t> {
        record(seen["repair_va_misfiled_albums"], db, "repair_va_misfiled_albums", s);
        return 14u;
    };
    o.open_with(p);

    auto compilations = o.lib.detect_compilations();
    // Checking after each call ties a lock that was left behind to the call that left it.
    EXPECT_TRUE(o.write_lock_free());
    auto split = o.lib.split_albums_by_disc(std::nullopt);
    EXPECT_TRUE(o.write_lock_free());
    auto aiff = o.lib.normalize_aiff_extensions();
    EXPECT_TRUE(o.write_lock_free());
    // The ids are deliberately out of order. The pass must receive 9, 3, 5 as given, so a facade
    // that sorted them would fail the comparison at the end.
    auto va = o.lib.repair_va_misfiled_albums(std::vector<std::int64_t>{9, 3, 5});
    EXPECT_TRUE(o.write_lock_free());
    EXPECT_FALSE(current_write_lock_holder());

    ASSERT_TRUE(compilations && split && aiff && va);
    EXPECT_EQ(*compilations, 11u);
    EXPECT_EQ(*split, 12u);
    EXPECT_EQ(*aiff, 13u);
    EXPECT_EQ(*va, 14u);

    // The guard is a temporary that unlocks at the end of this statement; holding it longer would
    // keep the write lock while the loop below reads.
    Database* write = &o.lib.write_conn().conn();
    std::set<std::string> labels;
    // This must come before the lookups with operator[] further down, because those would add an
    // entry for a pass that never ran.
    ASSERT_EQ(seen.size(), 4u);
    for (auto& [name, s] : seen) {
        EXPECT_EQ(s.calls, 1) << name;
        EXPECT_EQ(s.conn, write) << name;
        EXPECT_TRUE(s.holder.starts_with("post_scan_passes.cpp:")) << name << " " << s.holder;
        labels.insert(s.holder);
        // Written by the pass and visible to the read connection afterwards.
        EXPECT_EQ(o.meta(name), "written") << name;
    }
    // Labels go into a set, so two passes that reported the same label would leave fewer than four
    // entries.
    EXPECT_EQ(labels.size(), 4u);
    ASSERT_TRUE(seen["split_albums_by_disc"].scope && seen["repair_va_misfiled_albums"].scope);
    // The outer optional was checked just above, so this looks at the inner one: nullopt reached
    // the pass as nullopt and was not turned into an empty list.
    EXPECT_FALSE(*seen["split_albums_by_disc"].scope);
    EXPECT_EQ(*seen["repair_va_misfiled_albums"].scope, (std::vector<std::int64_t>{9, 3, 5}));
}

// Tries the lock from other threads while a pass is running: first a bounded attempt that has to
// give up, then a waiter that retries until it gets through. The order of pass_done and the
// acquisition shows when the lock was let go.
TEST(PostScanPassesTest, WriteLockIsHeldUntilThePassReturns) {
    Opened o;
    std::atomic<bool> pass_done{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> acquired{false};
    // Starts as true so that the test fails if the attempt is never made. A plain bool is enough,
    // as the writing thread is joined before the value is read.
    bool bounded_got_lock = true;
    bool acquired_after_pass = false;
    std::thread waiter;
    PostScanPasses p;
    p.split_albums_by_disc = [&](Database&, const AlbumScope&) -> LibResult<std::uint32_t> {
        // The attempt needs a thread of its own because the thread running the pass already holds
        // the lock. It gives up after 50 ms.
        std::thread([&] { bounded_got_lock = o.lib.try_write_conn_bounded_quiet(50ms).has_value(); }).join();
        // The pass ends only once the waiter has found the lock busy, so the
        // release always happens while it waits.
        waiter = std::thread([&] {
            while (!o.lib.try_write_conn_bounded_quiet(1ms)) waiting = true;
            // Read right after the lock was obtained. The pass sets the flag while the lock is
            // still held, so false here means the lock was released too early.
            acquired_after_pass = pass_done.load();
            acquired = true;
        });
        // The second condition ends the wait early when the waiter wrongly gets the lock; in that
        // case waiting might never become true.
        velmora::test::eventually([&] { return waiting.load() || acquired.load(); });
        pass_done = true;
        return 1u;
    };
    o.open_with(p);
    auto r = o.lib.split_albums_by_disc(std::vector<std::int64_t>{1});
    // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying
    // a joinable thread ends the process.
    waiter.join();
    ASSERT_TRUE(r);
    EXPECT_FALSE(bounded_got_lock);
    EXPECT_TRUE(acquired_after_pass);
}

TEST(PostScanPassesTest, OwnLockingPassesGetTheFacadeAndTakeConnectionsThemselves) {
    Opened o;
    std::vector<std::string> calls;
    // Left empty until the pass runs, which separates a pass that was not called from one called
    // with nullopt.
    std::optional<AlbumScope> cover_scope;
    // Runs inside each pass: the facade holds no lock, the pass takes it.
    auto write_from_pass = [&](const LocalLibrary& lib, const std::string& name) {
        calls.push_back(name);
        // Compared by catalog path and not by address, so the pass may be handed a different
        // facade object for the same catalog.
        EXPECT_EQ(lib.config().db_path, o.lib.config().db_path);
        auto w = lib.try_write_conn_bounded_quiet(0ns);
        // ASSERT leaves only this lambda. The pass still returns its report, and the missing row
        // then fails the last check of the test.
        ASSERT_TRUE(w) << name << ": write lock held while an own-locking pass runs";
        EXPECT_TRUE(put_meta(w->conn(), name, "own"));
    };
    PostScanPasses p;
    p.artwork_source_counts = [&](const LocalLibrary& lib) -> LibResult<ArtworkSourceCounts> {
        write_from_pass(lib, "artwork_source_counts");
        return ArtworkSourceCounts{1, 2, 3, 4};
    };
    p.dedupe_files_by_path_key = [&](const LocalLibrary& lib) -> LibResult<FileDedupeReport> {
        write_from_pass(lib, "dedupe_files_by_path_key");
        // In field order: two files removed, one album recounted, album 7 going from 5 tracks to
        // 4, and one retirement pair 31, 30. The facade has to return all of it unchanged.
        return FileDedupeReport{2, 1, {{7, "Blue", 5, 4}}, {{31, 30}}};
    };
    p.dedupe_albums_by_identity = [&](const LocalLibrary& lib) -> LibResult<AlbumDedupeReport> {
        write_from_pass(lib, "dedupe_albums_by_identity");
        return AlbumDedupeReport{{{"old", "new"}}, 1};
    };
    p.repair_split_album_artwork = [&](const LocalLibrary& lib) -> LibResult<SplitRowRepairReport> {
        write_from_pass(lib, "repair_split_album_artwork");
        return SplitRowRepairReport{5, 6, 7};
    };
    p.clear_stale_cover_urls = [&](const LocalLibrary& lib,
                                   const AlbumScope& s) -> LibResult<CoverUrlRepairReport> {
        write_from_pass(lib, "clear_stale_cover_urls");
        cover_scope = s;
        return CoverUrlRepairReport{8, 9};
    };
    p.post_path_repair_artwork_pass = [&](const LocalLibrary& lib, const std::function<bool()>&,
                                          const AlbumScope&) -> LibResult<PostPathRepairReport> {
        write_from_pass(lib, "post_path_repair_artwork_pass");
        return PostPathRepairReport{250, 10, 4, 3, 2, false};
    };
    o.open_with(p);

    auto counts = o.lib.artwork_source_counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(std::tie(counts->embedded, counts->folder, counts->url_only, counts->none),
              std::make_tuple(1u, 2u, 3u, 4u));

    // The facade name is shorter than the name of the pass it runs, dedupe_files_by_path_key. The
    // same holds for dedupe_albums below.
    auto files = o.lib.dedupe_files();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->files_removed, 2u);
    EXPECT_EQ(files->albums_recounted, 1u);
    ASSERT_EQ(files->track_count_changes.size(), 1u);
    EXPECT_EQ(files->track_count_changes[0].album_id, 7);
    EXPECT_EQ(files->track_count_changes[0].title, "Blue");
    EXPECT_EQ(files->track_count_changes[0].tracks_before, 5u);
    EXPECT_EQ(files->track_count_changes[0].tracks_after, 4u);
    EXPECT_EQ(files->track_retirements, (std::vector<std::pair<std::int64_t, std::int64_t>>{{31, 30}}));

    auto albums = o.lib.dedupe_albums();
    ASSERT_TRUE(albums);
    EXPECT_EQ(albums->album_retirements, (std::vector<std::pair<std::string, std::string>>{{"old", "new"}}));
    EXPECT_EQ(albums->albums_removed, 1u);

    auto split_rows = o.lib.repair_split_album_artwork();
    ASSERT_TRUE(split_rows);
    EXPECT_EQ(
        std::tie(split_rows->repaired, split_rows->artist_photo_covers_cleared, split_rows->va_relabeled),
        std::make_tuple(5u, 6u, 7u));

    auto covers = o.lib.clear_stale_cover_urls(std::vector<std::int64_t>{4, 2});
    ASSERT_TRUE(covers);
    EXPECT_EQ(std::tie(covers->repaired, covers->enrichment_overwrites_reverted), std::make_tuple(8u, 9u));
    ASSERT_TRUE(cover_scope);
    EXPECT_EQ(*cover_scope, (std::vector<std::int64_t>{4, 2}));
    // Cleared so that the next check proves the second call reached the pass, and not that the
    // first scope is still there.
    cover_scope.reset();
    ASSERT_TRUE(o.lib.clear_stale_cover_urls(std::nullopt));
    ASSERT_TRUE(cover_scope);
    EXPECT_FALSE(*cover_scope);

    auto art = o.lib.run_post_path_repair_artwork_pass();
    ASSERT_TRUE(art);
    EXPECT_EQ(std::tie(art->duration_ms, art->candidates, art->extracted, art->skipped_no_local_art,
                       art->skipped_missing_path, art->skipped),
              std::make_tuple(250u, 10u, 4u, 3u, 2u, false));

    // Order and repetition both count: clear_stale_cover_urls appears twice because it was called
    // once with ids and once with nullopt.
    EXPECT_EQ(calls, (std::vector<std::string>{"artwork_source_counts", "dedupe_files_by_path_key",
                                               "dedupe_albums_by_identity", "repair_split_album_artwork",
                                               "clear_stale_cover_urls", "clear_stale_cover_urls",
                                               "post_path_repair_artwork_pass"}));
    for (const auto& name : calls) EXPECT_EQ(o.meta(name), "own") << name;
}

TEST(PostScanPassesTest, EmptyScopeReturnsZeroWithoutThePassOrTheCatalog) {
    Opened o;
    int calls = 0;
    PostScanPasses p;
    // Returns 5 so that a pass run by mistake shows in the result as well as in the call counter.
    p.split_albums_by_disc = [&](Database&, const AlbumScope&) -> LibResult<std::uint32_t> {
        ++calls;
        return 5u;
    };
    p.repair_va_misfiled_albums = p.split_albums_by_disc;
    p.clear_stale_cover_urls = [&](const LocalLibrary&,
                                   const AlbumScope&) -> LibResult<CoverUrlRepairReport> {
        ++calls;
        return CoverUrlRepairReport{5, 5};
    };
    o.open_with(p);

    // Another thread holds both connections: touching either would block.
    std::promise<void> held, release;
    std::thread holder([&] {
        auto w = o.lib.write_conn();
        auto r = o.lib.read_conn();
        // Signalled only after both guards are taken, so the calls under test cannot start while a
        // connection is still free.
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // Runs on another thread so that a blocked call shows up as a timeout here and does not hang
    // the test.
    auto run = std::async(std::launch::async, [&] {
        // An optional that holds an empty list means no albums at all, unlike nullopt, which the
        // other tests pass on to the pass.
        const AlbumScope none_in_scope = std::vector<std::int64_t>{};
        auto split = o.lib.split_albums_by_disc(none_in_scope);
        auto va = o.lib.repair_va_misfiled_albums(none_in_scope);
        auto covers = o.lib.clear_stale_cover_urls(none_in_scope);
        return split && va && covers && *split == 0 && *va == 0 && covers->repaired == 0 &&
               covers->enrichment_overwrites_reverted == 0;
    });
    bool finished = run.wait_for(120s) == std::future_status::ready;
    // Released before the results are looked at: if a call did block, it can now finish, and
    // run.get() below returns.
    release.set_value();
    holder.join();
    EXPECT_TRUE(finished) << "an empty scope waited for a connection";
    EXPECT_TRUE(run.get());
    EXPECT_EQ(calls, 0);

    // Nothing registered: an empty scope still needs no pass.
    o.open_with({});
    // The scope is looked at before the registration, so the result is 0 and not the error that an
    // unregistered pass gives for other scopes.
    auto split = o.lib.split_albums_by_disc(std::vector<std::int64_t>{});
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, 0u);
}

// Covers one failure of each kind of pass: an SQL error under the write lock, and a library error
// made by a pass that never touches a connection.
TEST(PostScanPassesTest, PassErrorsComeBackUnchangedAndReleaseTheLock) {
    Opened o;
    PostScanPasses p;
    p.detect_compilations = [&](Database& db) -> LibResult<std::uint32_t> {
        // A real statement error of the write connection.
        auto r = db.execute("UPDATE no_such_table SET x = 1");
        if (!r) return sql_fail(r.error());
        return 1u;
    };
    p.dedupe_files_by_path_key = [](const LocalLibrary&) -> LibResult<FileDedupeReport> {
        return lib_fail(LibraryError{LibraryError::NotFound{"album", 7}});
    };
    o.open_with(p);

    auto compilations = o.lib.detect_compilations();
    ASSERT_FALSE(compilations);
    EXPECT_TRUE(compilations.error().is<LibraryError::Sqlite>());
    EXPECT_NE(compilations.error().text().find("no such table: no_such_table"), std::string::npos)
        << compilations.error().text();
    // The failing pass left early through its error return, and the lock must be free after that
    // path too.
    EXPECT_TRUE(o.write_lock_free());

    auto files = o.lib.dedupe_files();
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text(), "album not found: 7");
}

TEST(PostScanPassesTest, UnregisteredPassesFailWithTheirName) {
    Opened o;
    o.open_with({});
    // Takes r as a generic parameter because the facade methods return different result types.
    // That also makes the template keyword before is necessary.
    auto expect_unavailable = [](const auto& r, const std::string& name) {
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().template is<LibraryError::InvalidJobType>()) << name;
        EXPECT_EQ(r.error().text(), "invalid job type: post-scan pass " + name + " is not available");
    };
    // Holds nullopt. An empty list would not do here, since it returns zero before the missing
    // pass is noticed; the last call passes id 1 for the same reason.
    const AlbumScope all;
    expect_unavailable(o.lib.artwork_source_counts(), "artwork_source_counts");
    expect_unavailable(o.lib.dedupe_files(), "dedupe_files_by_path_key");
    expect_unavailable(o.lib.dedupe_albums(), "dedupe_albums_by_identity");
    expect_unavailable(o.lib.repair_split_album_artwork(), "repair_split_album_artwork");
    expect_unavailable(o.lib.detect_compilations(), "detect_compilations");
    expect_unavailable(o.lib.split_albums_by_disc(all), "split_albums_by_disc");
    expect_unavailable(o.lib.normalize_aiff_extensions(), "normalize_aiff_extensions");
    expect_unavailable(o.lib.clear_stale_cover_urls(all), "clear_stale_cover_urls");
    expect_unavailable(o.lib.run_post_path_repair_artwork_pass(), "post_path_repair_artwork_pass");
    expect_unavailable(o.lib.repair_va_misfiled_albums(std::vector<std::int64_t>{1}),
                       "repair_va_misfiled_albums");
}

}  // namespace
}  // namespace velmora::engine::db
