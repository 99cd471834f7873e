// The source-health map: the page's health answer, and which file a
// recorded offline source explains.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "library/sources/source_health.hpp"

namespace velmora::library {
namespace {

using namespace std::chrono_literals;

// Each check passes its own "now" relative to this point, so ages come out exact. Starting 100
// hours past the clock's epoch leaves room to go back, as kT0 - 61s does.
const HealthClock::time_point kT0{std::chrono::hours(100)};

// The tests give text only to Other, the kind whose answer carries it. For the rest it stays empty
// and the reason is the bare kind name.
SourceHealth offline(OfflineKind kind, HealthClock::time_point since, std::string text = {}) {
    return SourceHealth{OfflineReason{kind, std::move(text)}, since};
}

// Hands back a copy of list on each load. Putting an error in list makes the load fail, so one
// fake covers both paths.
struct FakeSources final : LibrarySourcesReader {
    core::Result<std::vector<LibrarySourceEntry>> list = std::vector<LibrarySourceEntry>{};
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override { return list; }
};

TEST(SourceHealthMap, AnswersEveryEntrySortedWithItsReasonAndSecondsSinceTheLatestProbe) {
    SourceHealthMap map;
    EXPECT_EQ(core::dump_compact(map.health_answer(kT0)), "{}");  // before any probe

    // Stored out of order, so the sorted answer cannot come from the order of these calls. This
    // probe happened at "now" itself and gives 0 seconds.
    map.store("src-d", offline(OfflineKind::Other, kT0, "task panicked"));
    map.store("src-c", offline(OfflineKind::PermissionIssue, kT0 - 61s));
    map.store("src-a", SourceHealth{std::nullopt, kT0 - 5s});
    map.store("src-b", offline(OfflineKind::NotFound, kT0 - 3s));
    // Fractions of a second are cut off: 2500 ms reads as 2.
    map.store("src-e", offline(OfflineKind::Timeout, kT0 - 2500ms));
    EXPECT_EQ(core::dump_compact(map.health_answer(kT0)),
              R"({"src-a":{"status":"online"},)"
              R"("src-b":{"reason":"NotFound","since_seconds":3,"status":"offline"},)"
              R"("src-c":{"reason":"PermissionIssue","since_seconds":61,"status":"offline"},)"
              R"("src-d":{"reason":{"Other":"task panicked"},"since_seconds":0,"status":"offline"},)"
              R"("src-e":{"reason":"Timeout","since_seconds":2,"status":"offline"}})");

    // A new probe replaces the entry; its time is the new "since".
    map.store("src-b", offline(OfflineKind::Timeout, kT0 + 10s));
    // Online to offline: the age counts from this probe, so 12 - 4 = 8 seconds. The reverse change
    // of src-c drops both reason and age.
    map.store("src-a", offline(OfflineKind::NotFound, kT0 + 4s));
    map.store("src-c", SourceHealth{std::nullopt, kT0 + 1s});
    const auto later = map.health_answer(kT0 + 12s);
    EXPECT_EQ(core::dump_compact(later["src-a"]),
              R"({"reason":"NotFound","since_seconds":8,"status":"offline"})");
    EXPECT_EQ(core::dump_compact(later["src-b"]),
              R"({"reason":"Timeout","since_seconds":2,"status":"offline"})");
    EXPECT_EQ(core::dump_compact(later["src-c"]), R"({"status":"online"})");
    EXPECT_EQ(later.size(), 5u);
}

TEST(SourceHealthMap, ClassifiesAFileByTheFirstSourceThatHoldsIt) {
    FakeSources file;
    // nas comes before inner, although inner's folder lies inside it, so list order has to decide
    // between them. The nas path ends in "/" and its label holds quotes, which the verdict must
    // escape.
    file.list = std::vector<LibrarySourceEntry>{
        {.id = "music", .path = "/srv/music", .label = "Music"},
        {.id = "nas", .path = "/mnt/nas/", .label = "NAS \"Den\""},
        {.id = "inner", .path = "/mnt/nas/jazz", .label = "Jazz"},
        {.id = "up", .path = "/srv/up", .label = "Up"},
    };
    const auto sources = sources_for_remount(file);
    ASSERT_EQ(sources.size(), 4u);
    SourceHealthMap map;
    map.store("nas", offline(OfflineKind::PermissionIssue, kT0 - 7s));
    // Online, and the closer match for the jazz file. Were it chosen, that case would have no
    // verdict.
    map.store("inner", SourceHealth{std::nullopt, kT0});
    map.store("music", offline(OfflineKind::Other, kT0 - 2s, "io"));
    map.store("up", SourceHealth{std::nullopt, kT0});

    struct Case {
        std::string path;
        std::optional<std::string> verdict;
    };
    // PermissionIssue gets a kind of its own. The Other source comes out as source_offline with
    // reason "other", and its text "io" is left out.
    const std::vector<Case> cases{
        {"/mnt/nas/jazz/a.flac",  // the first source in list order holds it, not the closer one
         R"({"kind":"source_permission","reason":"permission_issue","since_seconds":7,"source_id":"nas",)"
         R"("source_name":"NAS \"Den\""})"},
        {"/srv/music/x/y.mp3",
         R"({"kind":"source_offline","reason":"other","since_seconds":2,"source_id":"music","source_name":"Music"})"},
        {"/srv/musicbox/y.mp3", std::nullopt},  // whole components only
        {"/srv/up/t.wav", std::nullopt},        // online
        {"/elsewhere/t.wav", std::nullopt},     // outside every source
    };
    for (const auto& c : cases)
        EXPECT_EQ(map.classify_play_failure(c.path, sources, kT0), c.verdict) << c.path;

    // A source without an entry yet is not blamed; nor is any when the file cannot be read.
    SourceHealthMap fresh;
    EXPECT_EQ(fresh.classify_play_failure("/srv/music/y.mp3", sources, kT0), std::nullopt);
    file.list = core::fail("read library_sources.json: denied");
    EXPECT_TRUE(sources_for_remount(file).empty());
}

}  // namespace
}  // namespace velmora::library
