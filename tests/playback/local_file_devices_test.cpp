// play_local_file's starts on a Bluesound player and on the exclusive local
// output, against fakes of those subsystems; and the steps before a start:
// this computer's stream URL, an unknown renderer, a DSD refusal.
#include <gtest/gtest.h>

#include <fstream>

#include "core/runtime.hpp"
#include "library/sources/library_file_access.hpp"
#include "playback/engine_on_fakes.hpp"
#include "playback/local_file_playback.hpp"
#include "playback/playback_engine.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace velmora::playback {
namespace {

// Stands in for the stream proxy and writes register, note and check calls into one list in the
// order they arrive. The port, cover and start-up calls leave no entry, so a test that compares
// the whole list sees just those three kinds.
struct FakeStreams final : LocalFileStreams {
    // Both port getters return this value, so setting it to 0 makes the proxy look unbound while
    // ensure_stream_proxy_running still reports success.
    std::uint16_t port = 8888;
    std::vector<std::string> calls;
    std::uint16_t state_proxy_port() override { return port; }
    std::uint16_t live_bound_port() override { return port; }
    void sync_app_state_proxy_port() override {}
    core::Status ensure_stream_proxy_running(core::Millis) override { return {}; }
    core::Result<std::string> register_local_file_stream(
        const std::string& path, std::string_view ip, std::uint16_t p, proxy::StreamConsumer consumer,
        std::optional<proxy::TranscodeKind> transcode) override {
        // An empty ip shows up as "ip= " followed by the consumer, which is how the tests
        // recognise a loopback registration. Whatever kind of transcode is asked for is logged as
        // "flac".
        calls.push_back(fmt::format("register {} ip={} {} {}", path, ip,
                                    consumer == proxy::StreamConsumer::Browser ? "browser" : "network",
                                    transcode ? "flac" : "direct"));
        // The host follows from the consumer alone; the ip argument is logged but does not reach
        // the URL. A wrong consumer therefore shows in both the log and the returned address.
        const std::string host = consumer == proxy::StreamConsumer::Browser ? "127.0.0.1" : "192.0.2.1";
        // The size is read after the push above, so a registration that is the first logged call
        // gets s1. The number counts all logged calls, not registrations: one made after a note
        // and a check would get s4.
        return fmt::format("http://{}:{}/stream/s{}/tok/9", host, p, calls.size());
    }
    std::optional<std::string> cover_url(const std::optional<std::string>&, std::string_view,
                                         std::uint16_t) override {
        return std::nullopt;
    }
    void note_stream_session_renderer(const std::string& id, const std::string& ip) override {
        calls.push_back("note " + id + " " + ip);
    }
    void network_renderer_fetch_check(const std::string& id, const std::string&, std::optional<std::string>,
                                      proxy::ProxiedStreamSpec) override {
        calls.push_back("check " + id);
    }
};

// Hands out whatever list the test has set; Rig's constructor puts the temporary music directory
// in it.
struct ListRoots final : library::LibraryRoots {
    std::vector<std::string> roots;
    core::Result<std::vector<std::string>> library_roots() override { return roots; }
};

// Members are built in declaration order, and local takes the runtime, streams, files and the
// addresses of the three peer fakes. It has to stay below all of them; registry, engine and clock
// come from the base and exist already.
struct Rig : test::EngineOnFakes {
    velmora::test::TempEnv env;
    core::Runtime runtime{"local-file-test", 1, 2};
    FakeStreams streams;
    ListRoots roots;
    library::LibraryFileAccess files{roots};
    test::FakeBluesound bluesound;
    test::FakeExclusiveOutput exclusive;
    test::FakeFieldReport field_report;
    LocalFilePlayback local{
        runtime,
        registry,
        engine,
        streams,
        files,
        clock,
        LocalFilePeers{.bluesound = &bluesound, .exclusive = &exclusive, .field_report = &field_report}};
    fs::path file;

    explicit Rig(const std::string& name = "a.flac") {
        fs::create_directories(env.root() / "music");
        // canonical fails on a path that does not exist, so the directory is created first and the
        // file name is appended afterwards. Resolving it here lets the expected strings match the
        // resolved path that a registration logs, even if the temporary directory lies behind a
        // symlink.
        file = fs::canonical(env.root() / "music") / name;
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before a test plays the file.
        std::ofstream(file) << "audio";
        roots.roots = {(env.root() / "music").string()};
    }
    // Puts the renderer straight into the registry, without discovery. Each one gets the same
    // address, which the Bluesound test then expects in the register, note and play entries.
    void add(const std::string& id, const std::string& transport_type) {
        renderers::Renderer r;
        r.id = id;
        r.name = id + " name";
        r.ip = "192.0.2.9";
        r.transport_type = renderers::TransportType::from_text(transport_type);
        registry.lock_or_terminate()->renderers[id] = r;
    }
    // The values are positional and must keep the field order of LocalFilePlayRequest. "T" returns
    // as the title in the Bluesound play call, and 200 as duration_secs in the registry.
    LocalFilePlayRequest request(const std::string& id) {
        return {file.string(), id,           "T",          "A",          "B", 200,
                std::nullopt,  std::nullopt, std::nullopt, std::nullopt, 5};
    }
};

TEST(LocalFileStarts, ThisComputerGetsALoopbackUrlOfTheResolvedFile) {
    for (const char* id : {"local", "this-computer", "this_computer"}) {
        // A fresh rig for each id keeps the call list down to the one registration being compared.
        Rig rig;
        auto r = rig.local.play_local_file(rig.request(id), false);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->transport, "System Audio");
        EXPECT_EQ(r->stream_host, "127.0.0.1");
        EXPECT_EQ(rig.streams.calls,
                  std::vector<std::string>{"register " + rig.file.string() + " ip= browser direct"});
    }
    // The three ids are matched by exact case: "Local" is taken for a renderer id, and nothing was
    // added to this registry.
    Rig rig;
    auto other_case = rig.local.play_local_file(rig.request("Local"), false);
    ASSERT_FALSE(other_case);
    EXPECT_EQ(other_case.error().text(), "Renderer Local not found");
    rig.streams.port = 0;
    EXPECT_EQ(rig.local.play_local_file(rig.request("local"), false).error().text(), "Proxy not started");
}

TEST(LocalFileStarts, DsdIsRefusedBeforeAnyStreamOnARendererThatCannotPlayIt) {
    // The file holds the same plain text as in the other tests, so its .dsf name is all that marks
    // it as DSD.
    Rig rig("a.dsf");
    rig.add("r1", "upnp");
    auto r = rig.local.play_local_file(rig.request("r1"), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "This device can't play DSD");
    EXPECT_TRUE(rig.streams.calls.empty());
}

TEST(LocalFileStarts, BluesoundPlaysTheNetworkStreamAndRecordsNowPlaying) {
    Rig rig;
    rig.add("blu", "bluesound");
    auto r = rig.local.play_local_file(rig.request("blu"), true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->transport, "Bluesound");
    EXPECT_FALSE(r->set_av_transport_uri);
    EXPECT_EQ(rig.bluesound.calls, std::vector<std::string>{"Play 192.0.2.9 " + r->proxy_url + " T"});
    // The registration returns nothing but a URL, so the s1 in the two follow-up calls must have
    // been taken from its path. The order counts too: the session is noted before its fetch check
    // begins.
    EXPECT_EQ(rig.streams.calls,
              (std::vector<std::string>{"register " + rig.file.string() + " ip=192.0.2.9 network direct",
                                        "note s1 192.0.2.9", "check s1"}));
    auto t = rig.registry.lock_or_terminate();
    EXPECT_EQ(t->active_renderer_id, "blu");
    EXPECT_EQ(t->local_file_tracks.at("blu").duration_secs, 200u);
    EXPECT_FALSE(t->renderers.at("blu").current_stream_url);  // a Bluesound start leaves current_uri alone
}

TEST(LocalFileStarts, AFailedBluesoundStartIsARecordNotAnError) {
    Rig rig;
    rig.add("blu", "bluesound");
    // The renderer's refusal comes back inside a successful Result: r holds a record whose success
    // is false, unlike the unknown renderer above, where r itself is an error.
    rig.bluesound.on_play = [](const std::string&) -> core::Status {
        return core::fail("Bluesound HTTP 500");
    };
    auto r = rig.local.play_local_file(rig.request("blu"), false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "Bluesound HTTP 500");
    EXPECT_EQ(rig.streams.calls.size(), 1u);  // no follow-ups after a failed start
    EXPECT_FALSE(rig.registry.lock_or_terminate()->active_renderer_id);
}

TEST(LocalFileStarts, ExclusiveOutputStartsWithDefaultFormatAndTellsThePageOnlyFromThePage) {
    for (bool via_local_transport : {false, true}) {
        Rig rig;
        rig.add("dac", "local-native");
        auto r = rig.local.play_local_file(rig.request("dac"), via_local_transport);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->transport, "ALSA Exclusive");
        EXPECT_EQ(r->stream_host, "127.0.0.1");
        // The file has no audio header to read a format from, so the start falls back to 44100/16.
        EXPECT_EQ(rig.exclusive.calls, std::vector<std::string>{"start dac " + r->proxy_url + " 44100/16"});
        EXPECT_EQ(rig.streams.calls,
                  std::vector<std::string>{"register " + rig.file.string() + " ip= browser direct"});
        // With false the page gets one started event, with true none; the active renderer is set
        // in both cases.
        EXPECT_EQ(rig.page.events_named("exclusive-playback-started").size(), via_local_transport ? 0u : 1u);
        EXPECT_EQ(rig.registry.lock_or_terminate()->active_renderer_id, "dac");
    }
}

TEST(LocalFileStarts, AFailedExclusiveStartAnswersARecordAndStopsThePage) {
    Rig rig;
    rig.add("dac", "local-native");
    rig.exclusive.start_result = core::fail("device busy");
    auto r = rig.local.play_local_file(rig.request("dac"), false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "device busy");
    EXPECT_EQ(rig.page.events_named("exclusive-playback-start-failed").size(), 1u);
    // The event payload is compared as text, so the expected value goes through the same Json
    // dump. The list must hold exactly this one event.
    const std::string stopped = core::Json{{"rendererId", "dac"}, {"state", "STOPPED"}}.dump();
    EXPECT_EQ(rig.page.events_named("transport-state-changed"), std::vector<std::string>{stopped});
    EXPECT_FALSE(rig.registry.lock_or_terminate()->active_renderer_id);
}

TEST(LocalFileStarts, RegisterFileUrlHoldsTheResolvedPathAndRefusesOutsiders) {
    Rig rig;
    // The detour through ".." still ends inside the music directory, and the log below must show
    // the resolved path rather than the one passed in.
    auto url = rig.local.register_file_url((rig.env.root() / "music" / ".." / "music" / "a.flac").string());
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:8888/stream/"));
    EXPECT_EQ(rig.streams.calls,
              std::vector<std::string>{"register " + rig.file.string() + " ip= browser direct"});
    // This file has to exist: a missing one is answered with the file access error checked next,
    // even though it also lies outside the library roots.
    std::ofstream(rig.env.root() / "out.flac") << "x";
    EXPECT_EQ(rig.local.register_file_url((rig.env.root() / "out.flac").string()).error().text(),
              "Access denied: file is outside configured library directories");
    EXPECT_TRUE(rig.local.register_file_url((rig.env.root() / "gone.flac").string())
                    .error()
                    .text()
                    .starts_with("File access error: No such file or directory"));
}

}  // namespace
}  // namespace velmora::playback
