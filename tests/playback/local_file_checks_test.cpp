// The local-file checks and reports: share-error classification, the probe,
// the request read from local transport arguments, the play-path events and
// the playback lookups.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "playback/local_file_playback.hpp"
#include "playback/local_file_probe.hpp"
#include "playback/playback_lookups.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace velmora::playback {
namespace {

// Offline and the shown text are decided by the code (a reworded text keeps
// its answer, a text without the code decides nothing): the probe names an
// unreachable share's host by its code, and only that code on a share path
// shows "network_share_unreachable". Linux's errno numbers are not the
// Windows ones, so "os error 53", "67" or "31" in a text mean nothing here.
TEST(LocalFileChecks, ShareErrorsAreClassifiedOnlyForSharePaths) {
    // The offline flag is the answer expected from is_source_offline_error, and mapped is the text
    // expected from map_share_error_message. They are separate because they can differ: a
    // kFileAccessError on //nas is offline but keeps its own text.
    struct Case {
        const char* path;
        core::Error error;
        bool offline;
        const char* mapped;
    };
    const Case cases[] = {
        {"/music/a.flac",
         {"File access error: No such file or directory (os error 2)", kFileAccessError},
         false,
         "File access error: No such file or directory (os error 2)"},
        {R"(\\nas\music\a.flac)",
         {"File access error: Host is down (os error 112)", kShareHostUnreachable},
         true,
         "network_share_unreachable"},
        {"//nas/music/a.flac",
         {"File access error: Link has been severed (os error 67)", kShareHostUnreachable},
         true,
         "network_share_unreachable"},
        {"//nas/music/a.flac",
         {"the share went quiet", kShareHostUnreachable},
         true,
         "network_share_unreachable"},
        {"/mnt/nas/a.flac",
         {"File access error: Host is down (os error 112)", kShareHostUnreachable},
         false,
         "File access error: Host is down (os error 112)"},
        {"//nas/music/a.flac",
         {"File access error: x (os error 53)", kFileAccessError},
         true,
         "File access error: x (os error 53)"},
        {"//nas/music/a.flac",
         {"File access error: Too many links (os error 31)", kFileAccessError},
         true,
         "File access error: Too many links (os error 31)"},
        {"//nas/music/a.flac",
         {"File access error: x (os error 5)", kFileAccessError},
         true,
         "File access error: x (os error 5)"},
        {"//nas/music/a.flac", {"the share went quiet", kFileAccessError}, true, "the share went quiet"},
        {"//nas/music/a.flac", {"gone", kSourceOffline}, true, "gone"},
        {"//nas/music/a.flac", {"gone", kNetworkShareUnreachable}, true, "gone"},
        {R"(\\)", {"renderer_not_found", "renderer_not_found"}, true, "renderer_not_found"},
        {"/",
         {"File access error: x (os error 3)", kFileAccessError},
         false,
         "File access error: x (os error 3)"},
        {"//nas/a",
         {"File access error fda_permission_required", "fda_permission_required"},
         false,
         "File access error fda_permission_required"},
        {"//nas/a",
         {"File access error: x (os error 112)", ""},
         false,
         "File access error: x (os error 112)"},
        {"//nas/a", {"file not found", ""}, false, "file not found"},
    };
    // Both functions get the same path and error, so a row also shows how the two answers relate.
    for (const auto& c : cases) {
        EXPECT_EQ(is_source_offline_error(c.path, c.error), c.offline) << c.path << " " << c.error.message;
        EXPECT_EQ(map_share_error_message(c.path, c.error), c.mapped) << c.path << " " << c.error.message;
    }
}

// The probe's code for each system error of a failed open: the ones that say
// the share's host, network or link cannot be reached, and the rest (among
// them 3, 31 and 53, which the Windows numbers once stood for).
TEST(LocalFileChecks, ProbeCodesTheSystemErrorWhereItIsMade) {
    // EXPECT_STREQ compares the characters and not the pointers, so the codes need not be the same
    // object.
    for (int e : {EHOSTDOWN, EHOSTUNREACH, ENETDOWN, ENETUNREACH, ENONET, ENOLINK, ENOTCONN, ETIMEDOUT,
                  ECONNREFUSED, ECONNRESET, ECONNABORTED})
        EXPECT_STREQ(file_access_code(e), kShareHostUnreachable) << e;
    // On Linux ESRCH is 3, EMLINK is 31 and EBADR is 53. They must get the plain code although a
    // share path may be involved, because they say nothing about the host.
    for (int e : {ENOENT, EACCES, EIO, ENOTDIR, ENAMETOOLONG, ESRCH, EMLINK, EBADR})
        EXPECT_STREQ(file_access_code(e), kFileAccessError) << e;
}

// Covers both outcomes of the probe: a filled report for a readable file, and an error, not a
// report with exists set to false, for a missing one.
TEST(LocalFileChecks, ProbeReportsSizeOrTheSystemError) {
    velmora::test::TempEnv env;
    const auto file = env.root() / "a.flac";
    // The unnamed stream is closed at the end of this statement, so all five bytes are in the file
    // before the probe reads its size.
    std::ofstream(file) << "12345";
    auto ok = probe_local_file(file.string());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->exists);
    EXPECT_TRUE(ok->readable);
    EXPECT_EQ(ok->size_bytes, 5u);
    auto missing = probe_local_file((env.root() / "gone.flac").string());
    ASSERT_FALSE(missing);
    // The number in the text is the Linux errno, here ENOENT with the value 2.
    EXPECT_EQ(missing.error().text(), "File access error: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().code, kFileAccessError);
}

// The limit covers the leading dots as well, so the result is exactly as long as the limit and the
// file name at the end survives.
TEST(LocalFileChecks, TailTruncationKeepsTheEndOfLongPaths) {
    // The path has 1 + 200 + 9 = 210 characters. With a limit of 120, three go to the dots and the
    // last 117 are kept, so the first 93 are dropped.
    const std::string long_path = "/" + std::string(200, 'a') + "/end.flac";
    const auto t = truncate_tail(long_path, 120);
    EXPECT_EQ(t.size(), 120u);
    EXPECT_EQ(t, "..." + long_path.substr(long_path.size() - 117));
    // Eleven characters fit within the limit, so the path comes back unchanged and without dots.
    EXPECT_EQ(truncate_tail("/short.flac", 120), "/short.flac");
}

TEST(LocalFileChecks, LocalTransportArgumentsAreReadWithoutCuttingNumbers) {
    // The keys mix snake case and camel case on purpose, since both spellings must be read.
    const auto base = core::Json{
        {"file_path", "/m/a.flac"}, {"rendererId", "r1"}, {"title", "T"}, {"artist", "A"}, {"album", "B"},
        {"durationSecs", 61}};
    auto req = local_file_request_from_args(base);
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_EQ(req->file_path, "/m/a.flac");
    EXPECT_EQ(req->duration_secs, 61u);
    // A missing bit depth stays empty and is not turned into 0, so it can be told apart from a
    // real value.
    EXPECT_FALSE(req->bit_depth);
    struct Case {
        const char* key;
        core::Json value;
        bool ok;
    };
    // Numbers that do not fit must be refused, not wrapped. Cut to 8 bits, 300 would become 44;
    // cut to 16 bits, 70000 would become 4464; cut to 32 bits, 4294967296 would become 0. A null
    // counts as left out and passes, while the string "12" is refused because it is not a number.
    const Case cases[] = {
        {"bitDepth", 24, true},
        {"bitDepth", 300, false},
        {"bit_depth", -1, false},
        {"channelCount", 70000, false},
        {"sampleRate", nullptr, true},
        {"fileSize", "12", false},
        {"durationSecs", 4294967296LL, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the base arguments, so a bad value from one row
        // cannot make the next one fail.
        auto args = base;
        args[c.key] = c.value;
        EXPECT_EQ(local_file_request_from_args(args).has_value(), c.ok) << c.key << "=" << c.value.dump();
    }
    // Tags and duration may be left out; the file and the renderer may not.
    auto bare = core::Json{{"filePath", "/m/a.flac"}, {"renderer_id", "r1"}};
    auto defaults = local_file_request_from_args(bare);
    ASSERT_TRUE(defaults) << defaults.error().text();
    EXPECT_EQ(defaults->title, "");
    EXPECT_EQ(defaults->album, "");
    EXPECT_EQ(defaults->duration_secs, 0u);
    // Both required fields are missing here, and the error names the file, so the file is reported
    // ahead of the renderer.
    EXPECT_EQ(local_file_request_from_args(core::Json{{"title", "T"}}).error().text(), "missing filePath");
    bare.erase("renderer_id");
    EXPECT_EQ(local_file_request_from_args(bare).error().text(), "missing rendererId");
}

// Returns, in log order, the parsed lines whose msg equals the given message. The log is shared by
// the whole process, so callers take its size beforehand and pass it as from to leave out earlier
// lines; from must not exceed the log's length.
std::vector<core::Json> diagnostic_events(const std::string& message, std::size_t from) {
    std::vector<core::Json> out;
    std::istringstream in(test::captured_diagnostic_log().substr(from));
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that is not JSON gives a discarded value, which the
        // next line skips, so plain text in the log does no harm.
        auto j = core::Json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("msg", "") == message) out.push_back(j);
    }
    return out;
}

// Writes each call down as one line of text, so a test can compare which calls were made, their
// arguments and their order in a single vector comparison.
struct RecordingFollowUp final : StreamSessionFollowUp {
    std::vector<std::string> calls;
    void note_stream_session_renderer(const std::string& id, const std::string& ip) override {
        calls.push_back("note " + id + " " + ip);
    }
    // The stream spec is ignored, and a missing host is written as "-", so it cannot be mistaken
    // for an empty one.
    void network_renderer_fetch_check(const std::string& id, const std::string& ip,
                                      std::optional<std::string> host, proxy::ProxiedStreamSpec) override {
        calls.push_back("check " + id + " " + ip + " " + host.value_or("-"));
    }
};

TEST(LocalFileChecks, NetworkOutcomeFollowsUpOnlyASuccessfulStartWithASession) {
    // Taken before the first call that logs, so the counts below see only events from this test.
    const auto from = test::captured_diagnostic_log().size();
    // The path segment after /stream/ is the session id, so the follow-up calls are expected to
    // name s1.
    const std::string url = "http://192.0.2.1:8888/stream/s1/tok/99";
    struct Case {
        std::string url;
        bool success;
        bool spec;
        std::vector<std::string> calls;
    };
    // A successful start with a session id is noted, and the fetch check also needs a spec. The
    // second row therefore has the note alone. The third failed, and the fourth succeeded but its
    // URL holds no session id, so neither makes a call.
    const Case cases[] = {
        {url, true, true, {"note s1 192.0.2.9", "check s1 192.0.2.9 192.0.2.1"}},
        {url, true, false, {"note s1 192.0.2.9"}},
        {url, false, true, {}},
        {"http://192.0.2.1:8888", true, true, {}},
    };
    for (const auto& c : cases) {
        RecordingFollowUp follow;
        std::optional<proxy::ProxiedStreamSpec> spec;
        // A default spec is enough, since only its presence decides whether the check runs.
        if (c.spec) spec = proxy::ProxiedStreamSpec{};
        auto r =
            finish_network_renderer_play(follow, c.url, "Bluesound", std::nullopt, "192.0.2.9", c.success,
                                         c.success ? std::nullopt : std::optional<std::string>("e"), spec);
        EXPECT_EQ(follow.calls, c.calls) << c.url;
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.proxy_url, c.url);
    }
    record_local_file_play_result(false, std::nullopt, "Proxy not started");
    auto dispatch = diagnostic_events("network renderer play dispatch", from);
    // Each of the four cases logs one dispatch, including the failed start and the URL without a
    // session.
    ASSERT_EQ(dispatch.size(), 4u);
    EXPECT_TRUE(dispatch[0]["data"]["set_av_transport_uri"].is_null());
    EXPECT_TRUE(dispatch[0]["data"]["set_av_detail"].is_null());
    // Only the host is logged; the port and the path with its token are left out.
    EXPECT_EQ(dispatch[0]["data"]["stream_uri_host"], "192.0.2.1");
    auto results = diagnostic_events("play_local_file result", from);
    ASSERT_EQ(results.size(), 1u);
    // The whole data object is compared, so an added or renamed field fails here too. With no URL
    // given, the presence flag is false and the host is null.
    EXPECT_EQ(results[0]["data"], (core::Json{{"ok", false},
                                              {"proxy_url_present", false},
                                              {"stream_uri_host", nullptr},
                                              {"error_reason_if_err", "Proxy not started"}}));
}

// The lookups hand out values that stay as they were when the table changes afterwards, and answer
// unknown ids or missing input with an empty result.
TEST(PlaybackLookups, CopiesOutOfTheTablesAndNamesUnknownSources) {
    EXPECT_EQ(source_name_or_unknown(health_entry_source_name(core::Json{{"source_name", "NAS"}})), "NAS");
    // A source_name that is not a string is treated like a missing one and does not raise an
    // error.
    EXPECT_EQ(source_name_or_unknown(health_entry_source_name(core::Json{{"source_name", 3}})), "unknown");
    EXPECT_EQ(source_name_or_unknown(health_entry_source_name(core::Json::object())), "unknown");
    EXPECT_EQ(source_name_or_unknown(health_entry_source_name(std::nullopt)), "unknown");

    renderers::RendererState state;
    renderers::Renderer r;
    r.id = "r1";
    r.control_url = velmora::test::record_url("http://192.0.2.5/ctl");
    state.lock_or_terminate()->renderers["r1"] = r;
    // The snapshot is taken before the table entry changes. It must keep the old control URL
    // afterwards, while a new lookup by id has to return the new one.
    auto copy = renderer_snapshot_by_id(state.lock_or_error(), "r1");
    ASSERT_TRUE(copy);
    state.lock_or_terminate()->renderers["r1"].control_url =
        velmora::test::record_url("http://192.0.2.5/new");
    EXPECT_EQ(renderers::url_text(copy->control_url), "http://192.0.2.5/ctl");
    EXPECT_EQ(renderers::url_text(renderer_control_url_by_id(state.lock_or_error(), "r1")),
              "http://192.0.2.5/new");
    EXPECT_FALSE(renderer_snapshot_by_id(state.lock_or_error(), "r2"));
    proxy::PrimaryLanAddress primary_lan;
    // Without a cover there is nothing to build a URL from, so the result is empty even though an
    // address and a port are given.
    EXPECT_FALSE(renderer_cover_url(proxy::ProxyKeys{}, primary_lan, std::nullopt, "192.0.2.5", 8888));
    // The view is built from the earlier snapshot and not from the table, so it shows the old URL
    // although the registry already holds the new one.
    EXPECT_EQ(renderers::url_text(play_uri_renderer_view(copy)->control_url), "http://192.0.2.5/ctl");
    EXPECT_FALSE(local_file_renderer_view(std::nullopt, nullptr));
}

}  // namespace
}  // namespace velmora::playback
