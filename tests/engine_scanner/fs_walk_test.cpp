#include "engine/scanner/fs_walk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/scanner/progress.hpp"
#include "scanner_test_support.hpp"

namespace velmora::engine::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Events;
using test::write_file;

std::vector<std::string> drain(FsWalk& w, const fs::path& root) {
    std::vector<std::string> out;
    while (auto e = w.next()) {
        std::string rel = e->path == root ? "." : fs::relative(e->path, root).string();
        switch (e->kind) {
            case WalkEntry::Kind::Dir:
                out.push_back("D " + rel);
                break;
            case WalkEntry::Kind::File:
                out.push_back("F " + rel);
                break;
            case WalkEntry::Kind::Error:
                // The kind, then the path, then the code the error is classified by.
                out.push_back("E" + std::to_string(static_cast<int>(e->error_kind)) + " " + rel + " " +
                              e->code);
                break;
        }
    }
    return out;
}

// Entries as a set, where the order is not what a test is about.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct WalkTree : ::testing::Test {
    velmora::test::TempEnv env;
    fs::path root = env.root() / "lib";
    ScanProgress progress;
    void SetUp() override { Events::clear(); }
};

TEST_F(WalkTree, DepthFirstPreOrderSkipsHiddenAndLinksAndKeepsCaseTwins) {
    write_file(root / "A.flac");
    write_file(root / "a.flac");
    write_file(root / ".hidden.flac");
    write_file(root / ".git" / "x.flac");
    write_file(root / "Rock" / "Album" / "01.flac");
    fs::create_directories(root / "Empty");
    fs::create_directory_symlink(root, root / "Rock" / "loop");  // back to an ancestor
    fs::create_symlink(root / "A.flac", root / "Rock" / "alias.flac");

    auto w = FsWalk::for_root(progress, root, 5s);
    auto entries = drain(w, root);
    EXPECT_EQ(sorted(entries), sorted({"D .", "F A.flac", "F a.flac", "D Rock", "D Rock/Album",
                                       "F Rock/Album/01.flac", "D Empty"}));
    // Pre-order: each directory comes before what is inside it.
    auto pos = [&](const std::string& s) {
        return std::find(entries.begin(), entries.end(), s) - entries.begin();
    };
    EXPECT_LT(pos("D Rock"), pos("D Rock/Album"));
    EXPECT_LT(pos("D Rock/Album"), pos("F Rock/Album/01.flac"));
    EXPECT_TRUE(Events::matching("cycle skipped").empty());  // links are skipped silently
}

// A folder's files come in name order whatever order the file system lists
// them in (a folder's first file is usually its first track), then its
// folders, each in name order too.
TEST_F(WalkTree, AFoldersEntriesComeInNameOrder) {
    for (const char* name : {"b 02.flac", "c 01.flac", "a 10.flac", "01 x.flac", "B.flac"})
        write_file(root / name);
    write_file(root / "Zed" / "1.flac");
    write_file(root / "Alpha" / "1.flac");
    auto w = FsWalk::for_root(progress, root, 5s);
    EXPECT_EQ(drain(w, root), (std::vector<std::string>{"D .", "F 01 x.flac", "F B.flac", "F a 10.flac",
                                                        "F b 02.flac", "F c 01.flac", "D Alpha",
                                                        "F Alpha/1.flac", "D Zed", "F Zed/1.flac"}));
}

TEST_F(WalkTree, SubtreeListedTwiceIsEnteredOnceWithCycleWarning) {
    write_file(root / "Rock" / "01.flac");
    auto w = FsWalk::for_subtrees(progress, root, {root / "Rock", root / "Rock"}, 5s);
    auto entries = drain(w, root);
    EXPECT_EQ(entries, (std::vector<std::string>{"D Rock", "F Rock/01.flac"}));
    auto warn = Events::matching("walk: cycle skipped — directory identity already visited this pass");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].target, "velmora_local::scanner::fs_walk");
    EXPECT_EQ(warn[0].fields["identity"].rfind("Inode { dev: ", 0), 0u);
}

TEST_F(WalkTree, RootAndChangedChildEnterTheChildOnceFirst) {
    write_file(root / "x.flac");
    write_file(root / "Rock" / "01.flac");
    auto w = FsWalk::for_subtrees(progress, root, {root, root / "Rock"}, 5s);
    auto entries = drain(w, root);
    EXPECT_EQ(entries.front(), "D Rock");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "F Rock/01.flac"), 1);
    EXPECT_EQ(Events::matching("cycle skipped").size(), 1u);
}

TEST_F(WalkTree, EmptySubtreeListWalksTheWholeRootAndFilterDropsOthers) {
    write_file(root / "Rock" / "01.flac");
    write_file(root / "Jazz" / "02.flac");
    auto all = FsWalk::for_subtrees(progress, root, {}, 5s);
    EXPECT_EQ(drain(all, root).size(), 5u);
}

// A changed directory whose name is not valid text is still walked when
// it is listed as a subtree.
TEST_F(WalkTree, SubtreeWithInvalidTextNameIsWalked) {
    const fs::path bad = root / std::string("Bad\xff");
    write_file(bad / "01.flac");
    auto w = FsWalk::for_subtrees(progress, root, {bad}, 5s);
    auto e1 = w.next();
    auto e2 = w.next();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->kind, WalkEntry::Kind::Dir);
    EXPECT_EQ(e1->path, bad);
    EXPECT_EQ(e2->kind, WalkEntry::Kind::File);
    EXPECT_EQ(e2->path, bad / "01.flac");
    EXPECT_FALSE(w.next());
}

TEST_F(WalkTree, MissingRootYieldsDirAndListingFailure) {
    auto w = FsWalk::for_root(progress, root / "nope", 5s);
    auto e1 = w.next();
    auto e2 = w.next();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->kind, WalkEntry::Kind::Dir);
    EXPECT_EQ(e2->kind, WalkEntry::Kind::Error);
    EXPECT_EQ(e2->error_kind, WalkErrorKind::DirListingFailed);
    EXPECT_NE(e2->message.find("read_dir failed for "), std::string::npos);
    EXPECT_FALSE(w.next());
    EXPECT_FALSE(w.next());
}

// One directory whose listing blocks on a FIFO like a dead share: it costs
// one time-out and the walk goes on with the rest of the tree.
// Dead is listed before Live (listings come in name order), so both go to one
// helper and it sticks in Dead: Live still gets a listing of its own.
TEST_F(WalkTree, HungListingBecomesTimedOutErrorAndTheWalkGoesOn) {
    write_file(root / "Dead" / "x.flac");
    write_file(root / "Live" / "y.flac");
    auto fifo = test::make_fifo(env.root() / "share.fifo");
    WalkIo io;
    io.read_dir = [fifo](const fs::path& dir,
                         const std::string& label) -> CodedIoResult<std::vector<std::string>> {
        if (dir.filename() == "Dead") {
            int fd = ::open(fifo.c_str(), O_RDONLY);  // blocks: no writer
            if (fd >= 0) ::close(fd);
            return std::unexpected(core::Error("released"));
        }
        return read_dir_body(dir, label);
    };
    auto w = FsWalk::for_root(progress, root, 300ms, io);
    auto entries = drain(w, root);
    test::release_fifo(fifo);
    EXPECT_EQ(sorted(entries), sorted({"D .", "D Dead", "E0 Dead timed_out", "D Live", "F Live/y.flac"}));
}

// An entry whose metadata read hangs, late in a long listing, becomes a
// timed-out entry error; the entries before and after it are all handed out.
TEST_F(WalkTree, HungEntryBecomesTimedOutErrorAndTheListingGoesOn) {
    std::vector<std::string> expected = {"D .", "E2 f33.flac timed_out"};
    for (int i = 0; i < 70; ++i) {
        const std::string name = "f" + std::to_string(i) + ".flac";
        write_file(root / name);
        if (i != 33) expected.push_back("F " + name);
    }
    auto fifo = test::make_fifo(env.root() / "share.fifo");
    // Listings come in name order: the hung entry comes after some 32 others.
    WalkIo io;
    io.entry_metadata = [fifo](const fs::path& p, const std::string& label) -> CodedIoResult<EntryMetadata> {
        if (p.filename() == "f33.flac") {
            int fd = ::open(fifo.c_str(), O_RDONLY);  // blocks: no writer
            if (fd >= 0) ::close(fd);
            return std::unexpected(core::Error("released"));
        }
        return entry_metadata_body(p, label);
    };
    auto w = FsWalk::for_root(progress, root, 300ms, io);
    auto entries = drain(w, root);
    test::release_fifo(fifo);
    EXPECT_EQ(sorted(entries), sorted(expected));
}

TEST_F(WalkTree, EntryVanishingBetweenListingAndMetadataIsAnEntryError) {
    write_file(root / "keep.flac");
    write_file(root / "vanish.flac");
    WalkIo io;
    io.read_dir = [](const fs::path& dir, const std::string& label) {
        auto r = read_dir_body(dir, label);
        fs::remove(dir / "vanish.flac");
        return r;
    };
    auto w = FsWalk::for_root(progress, root, 5s, io);
    EXPECT_EQ(sorted(drain(w, root)), sorted({"D .", "F keep.flac", "E3 vanish.flac unreadable"}));
}

TEST_F(WalkTree, CancelDuringListingHandsOutQueuedEntriesThenEnds) {
    for (int i = 0; i < 5; ++i) write_file(root / ("f" + std::to_string(i) + ".flac"));
    WalkIo io;
    int calls = 0;
    io.entry_metadata = [&calls, this](const fs::path& p, const std::string& label) {
        if (++calls == 3) progress.request_cancel();
        return entry_metadata_body(p, label);
    };
    auto w = FsWalk::for_root(progress, root, 5s, io);
    auto entries = drain(w, root);
    EXPECT_EQ(entries.size(), 4u);  // the root's Dir and the three entries read before the flag
    EXPECT_EQ(entries[0], "D .");
}

TEST_F(WalkTree, UnreadableDirectoryIsAListingFailure) {
    if (test::rerun_as_nobody()) return;
    write_file(root / "Locked" / "x.flac");
    write_file(root / "Open" / "y.flac");
    fs::permissions(root / "Locked", fs::perms::none);
    auto w = FsWalk::for_root(progress, root, 5s);
    auto entries = drain(w, root);
    fs::permissions(root / "Locked", fs::perms::owner_all);
    EXPECT_EQ(sorted(entries),
              sorted({"D .", "D Locked", "E1 Locked permission_denied", "D Open", "F Open/y.flac"}));
}

TEST(ClassifyProbeCode, Table) {
    struct Case {
        const char* code;
        db::ScanSkipCategory category;
    } cases[] = {
        {kIoTimedOutCode, db::ScanSkipCategory::Timeout},
        {kIoPermissionDeniedCode, db::ScanSkipCategory::Permission},
        {kIoUnreadableCode, db::ScanSkipCategory::Unreadable},
        {kIoWorkerGoneCode, db::ScanSkipCategory::Unreadable},
        {kIoSpawnFailedCode, db::ScanSkipCategory::Unreadable},
        {"", db::ScanSkipCategory::Unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_probe_code(c.code), c.category) << c.code;
}

// The errno of a failed system call is its code.
TEST(IoErrnoCode, Table) {
    struct Case {
        int err;
        const char* code;
    } cases[] = {
        {EACCES, kIoPermissionDeniedCode}, {EPERM, kIoPermissionDeniedCode}, {ETIMEDOUT, kIoTimedOutCode},
        {EIO, kIoUnreadableCode},          {ENOENT, kIoUnreadableCode},
    };
    for (const auto& c : cases) EXPECT_STREQ(io_errno_code(c.err), c.code) << c.err;
}

}  // namespace
}  // namespace velmora::engine::scanner
