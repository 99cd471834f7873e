// The local API against a real catalog over real HTTP on 127.0.0.1: the
// catalog routes answer what the read commands answer to a caller with the
// session token, and refuse callers without it or with a foreign Host; the
// cover routes send entity tags, immutable caching and 304.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "app/desktop_library.hpp"
#include "app/library_engine_services.hpp"
#include "app/library_rig.hpp"
#include "app/local_api.hpp"
#include "commands/app_handle.hpp"
#include "commands/records_sources.hpp"
#include "core/machine_id.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/tags/warn_session.hpp"
#include "library/catalog/local_core.hpp"
#include "library/maintenance/scan_skip_page.hpp"
#include "library/sources/active_sources.hpp"
#include "proxy/artwork_routes.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"
#include "proxy/tokens.hpp"
#include "shell/setup_tasks.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// Starts one library, API and server for the whole suite, then talks to them through plain sockets
// and compares status, headers and exact bodies. Set-up waits for the library's boot to report its
// phase, seeds the catalog with direct SQL, and only then starts the server whose port and token
// the tests use. Expected answers come from the same read calls the routes are compared with, or
// from literals. Catalog, session map, tunnel slot and support directory are shared, so a test
// either measures a difference, sets the state it needs first, or puts back what it changed.
class TestApp : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// Turns one boot phase into a signal the set-up can wait on. The promise can be set just once: a
// second "loading_sources" report would make set_value throw std::future_error.
struct BootHost : shell::SetupHost {
    shell::SubsystemTable table;
    shell::SubsystemTable& subsystems() override { return table; }
    std::promise<void> open;
    bool emit_boot_status(commands::AppHandle&, std::string_view phase, std::string_view) override {
        if (phase == "loading_sources") open.set_value();
        return true;
    }
    // The thread lives only as long as the unnamed parameter. Its std::jthread destructor requests
    // a stop and joins, so the call holds up its caller until the thread has ended.
    void keep_thread(std::jthread) override {}
};

struct Reply {
    int status = 0;
    std::string head, body;
    // Finds a header by its exact spelling, case included, and answers the first match. The offset
    // 4 covers the leading CR LF and the colon with its space. For the last header there is no
    // further CR LF, so find gives npos and substr runs to the end of the head. An absent header
    // gives a marker, which keeps it apart from a header with an empty value.
    std::string header(const std::string& name) const {
        auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "<absent>";
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// One raw HTTP/1.1 exchange; the server closes after its answer.
Reply http(std::uint16_t port, const std::string& method, const std::string& target,
           const std::vector<std::string>& headers, const std::string& body = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives a default Reply with status 0, which no test expects, so it shows
    // up as a failed status check.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    // No Host or Authorization header is added here. Callers pass them, which lets a test leave
    // one out, send a foreign one or send two.
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // An empty body sends no Content-Length at all, so a POST without a body is a request of its
    // own kind; the eviction test uses one.
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The blank line ends the request head. MSG_NOSIGNAL in the send below keeps a peer that
    // closes early from ending the test process with SIGPIPE.
    req += "\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Reply r;
    // The reply is read until the peer closes, so the body is everything after the first blank
    // line and is not cut to Content-Length. Without a blank line the whole text counts as head
    // and the body is empty.
    auto end = got.find("\r\n\r\n");
    r.head = got.substr(0, end);
    r.body = end == std::string::npos ? "" : got.substr(end + 4);
    // "HTTP/1.1 " is nine characters, so the status is the three digits at index 9: "HTTP/1.1 404
    // Not Found" gives 404. A shorter head leaves status at 0 instead of making substr or stoi
    // throw.
    if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

// Stands in for the playback-backed dispatcher: answers what the handler
// would, so the route's own checks and forms are what is tested.
struct EchoTransport final : proxy::LocalTransportDispatch {
    // Sends the arguments back as the result for get_volume and refuses every other command with
    // 500. A 400 or 401 on the invoke route therefore cannot come from here and must be the
    // route's own.
    boost::asio::awaitable<proxy::LocalTransportReply> dispatch_local_transport_command(
        std::string command, core::Json args) override {
        if (command != "get_volume")
            co_return proxy::LocalTransportReply{
                500, core::Json{{"error", "unsupported local transport command: " + command}, {"ok", false}}};
        co_return proxy::LocalTransportReply{200, core::Json{{"ok", true}, {"result", args}}};
    }
};

// Booting the library is slow enough to be given two minutes, so it is done once per suite and not
// once per test. GoogleTest makes a new fixture object for each test, which is why all state is
// static.
class LocalApiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        env = new velmora::test::TempEnv;
        rt = new core::Runtime("local-api-rt", 2, 4);
        io = new engine::scanner::HelperThreads(engine::scanner::kIoHelperThreadName,
                                                engine::scanner::IoHelperTimings{}.stop_wait);
        artwork =
            new engine::artwork::ArtworkServices{std::make_shared<engine::tags::TagWarningSession>(), *io};
        owner = new test::FakeServiceLock;
        library =
            new DesktopLibrary(*rt, env->support(), *io, library_engine_services(*artwork), *artwork, *owner);
        TestApp app;
        BootHost host;
        // The future is taken before boot starts, and the wait below blocks until BootHost sees
        // the "loading_sources" phase or 120 seconds pass.
        auto opened = host.open.get_future();
        library->start_boot_library_machinery(host, app, nullptr);
        ASSERT_EQ(opened.wait_for(120s), std::future_status::ready);
        // The start-up stable-id pass has run (on the empty catalog) before rows go in.
        ASSERT_TRUE(velmora::test::eventually(
            [] {
                // The value is unwrapped in layers: the query result, the optional row, then the
                // text alternative of the SQL value. A failed connection, a failed query, a
                // missing row or a value that is not the text "1" all read as not yet, and the
                // condition is tried again.
                auto conn = library->catalog().write_path().open_catalog_write_connection();
                auto v = conn ? conn->query_value(
                                    "SELECT value FROM library_meta WHERE key = 'stable_ids_backfilled'")
                              : decltype(conn->query_value("")){};
                return v && *v && std::get_if<std::string>(&**v) && *std::get_if<std::string>(&**v) == "1";
            },
            120s));
        seed();
        api = new LibraryLocalApi(*rt, *library);
        clock = new core::Clock;
        beacons = new proxy::TransportBeacons(*clock);
        echo = new EchoTransport;
        proxy::ProxyServerConfig cfg;
        // Port 0 asks the system for a free port, so parallel runs do not collide. The real port
        // is what start() returns, and the tests need it for their Host headers.
        cfg.first_port = 0;
        cfg.last_port = 0;
        // Built from the objects made just before it, with EchoTransport in the dispatcher's
        // place. The server takes its route table from here, so this has to exist first.
        routes = new LocalApiRoutes(*rt, library->file_access(), *api, *echo, *beacons);
        server = new proxy::LocalServer(*rt, cfg, proxy::LocalServerPeers{.routes = routes->routes()});
        std::vector<std::uint8_t> secret(32, 7);
        sessions = std::make_shared<proxy::ProxySessions>();
        tunnel = std::make_shared<proxy::TunnelUrlSlot>();
        port = server->start(secret, sessions, tunnel);
        ASSERT_NE(port, 0);
        token = server->keys().transport_session_token();
        ASSERT_EQ(token.size(), 64u);
    }
    // Stops the server and then the runtime before anything is deleted. The deletes run in the
    // exact reverse of the construction order, so each object goes before the ones it was built
    // from. An object added to the set-up belongs at the mirrored place here.
    static void TearDownTestSuite() {
        server->stop();
        rt->stop();
        delete server;
        delete routes;
        delete echo;
        delete beacons;
        delete clock;
        delete api;
        delete library;
        delete owner;
        delete artwork;
        delete io;
        delete rt;
        delete env;
    }

    // Fills the catalog with one complete album (artwork, folder, file, track and stable id), one
    // album without tracks and one scan skip. A failed ASSERT in here returns from this function
    // only; the set-up that called it carries on.
    static void seed() {
        auto conn = library->catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(conn) << conn.error().message;
        // Runs one statement and returns the last inserted row id, which later rows use as a
        // foreign key. It throws on failure because ASSERT macros need a function returning void,
        // and this one returns a value; the exception also keeps later statements from running
        // with a bad id.
        auto exec = [&](const std::string& sql, std::initializer_list<engine::db::SqlValue> p = {}) {
            auto r = conn->execute(sql, p);
            if (!r) throw std::runtime_error(r.error().message);
            return conn->last_insert_rowid();
        };
        cover_hash = std::string(64, 'a');
        auto aw = exec(
            "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ('embedded', 'image/jpeg', "
            "'x', ?1)",
            {cover_hash});
        album_id = exec(
            "INSERT INTO albums (title, sort_title, record_label, artwork_id, created_at, updated_at) "
            "VALUES ('Blue Hours', 'blue hours', 'Harbor Records', ?1, 't0', 't0')",
            {aw});
        auto folder = exec("INSERT INTO folders (path) VALUES ('/music')");
        auto file = exec(
            "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, extension, "
            "size_bytes, modified_at) VALUES (?1, '/music/a.flac', '/music/a.flac', 'a.flac', "
            "'a.flac', '.flac', 1, 't0')",
            {folder});
        exec(
            "INSERT INTO tracks (file_id, title, sort_title, album_id, status, created_at, updated_at) "
            "VALUES (?1, 'Dawn', 'dawn', ?2, 'present', 't0', 't0')",
            {file, album_id});
        exec("UPDATE albums SET track_count = 1 WHERE id = ?1", {album_id});
        // The stable id holds a space on purpose: requests must write it as alb%20blue, so the
        // tests also cover decoding in the path and in the query.
        exec(
            "INSERT INTO stable_ids (stable_id, entity_type, row_id, fingerprint, created_at) "
            "VALUES ('alb blue', 'album', ?1, 'f', 0)",
            {album_id});
        exec(
            "INSERT INTO albums (title, sort_title, record_label, created_at, updated_at) "
            "VALUES ('Night Lines', 'night lines', 'Harbor Records', 't0', 't0')");
        auto engine = library->engine().local_core().ensure_local_core();
        ASSERT_TRUE(engine);
        // The only skip seeded. The listing test expects a total of 1 and the retry test addresses
        // it as id 1, so another skip added before it would break both.
        ASSERT_TRUE(engine::db::record_scan_skip((*engine)->library(), std::nullopt, "/music/broken.flac",
                                                 "tag_read_failed", "bad header",
                                                 engine::db::ScanSkipCategory::TagError));
        // The cover cache holds the image under its hash.
        auto dir = env->support() / "cover_cache" / "aa";
        // The folder name is the first two characters of the hash, here "aa" for a hash of 64
        // times 'a'. Changing cover_hash means changing this folder too.
        std::filesystem::create_directories(dir);
        // At least 64 bytes: shorter files are stubs the cache never serves.
        cover_bytes = std::string("\xff\xd8\xff\xe0", 4) + std::string(96, 'j');
        std::ofstream(dir / (cover_hash + ".jpg"), std::ios::binary) << cover_bytes;
        // The thumbnail written below is 3 + 595 + 2 = 600 bytes, the size the cover test checks
        // for.
        std::filesystem::create_directories(env->support() / "thumbs");
        // A whole JPEG in its markers: a torn thumbnail is not served.
        std::ofstream(env->support() / "thumbs" / "0123456789abcdef.jpg", std::ios::binary)
            << std::string("\xff\xd8\xff", 3) + std::string(595, 't') + std::string("\xff\xd9", 2);
    }

    // Sends an accepted Host and the session token along with the extra headers. A Host must not
    // be passed in extra, since the request would then carry two and be answered with 400.
    Reply get(const std::string& target, std::vector<std::string> extra = {}) {
        extra.push_back("Host: 127.0.0.1:" + std::to_string(port));
        extra.push_back("Authorization: Bearer " + token);
        return http(port, "GET", target, extra);
    }

    // Runs a read coroutine on the runtime's io context and blocks the test thread until its
    // result is there. The references captured by the coroutine stay valid because the wait ends
    // only after the value is set. On an error it records a failure and returns null JSON, as
    // ASSERT cannot be used in a function that returns a value.
    template <class F>
    static core::Json read_now(F f) {
        std::promise<core::Result<core::Json>> p;
        boost::asio::co_spawn(
            rt->io(), [&]() -> boost::asio::awaitable<void> { p.set_value(co_await f()); },
            boost::asio::detached);
        auto r = p.get_future().get();
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : core::Json();
    }

    // Plain pointers, owned by the suite: created in SetUpTestSuite and deleted in
    // TearDownTestSuite, with no other owner in between.
    static inline velmora::test::TempEnv* env;
    static inline core::Runtime* rt;
    static inline engine::scanner::HelperThreads* io;
    static inline engine::artwork::ArtworkServices* artwork;
    static inline test::FakeServiceLock* owner;
    static inline DesktopLibrary* library;
    static inline LibraryLocalApi* api;
    static inline core::Clock* clock;
    static inline proxy::TransportBeacons* beacons;
    static inline EchoTransport* echo;
    static inline LocalApiRoutes* routes;
    static inline proxy::LocalServer* server;
    static inline std::uint16_t port = 0;
    static inline std::shared_ptr<proxy::ProxySessions> sessions;
    static inline std::shared_ptr<proxy::TunnelUrlSlot> tunnel;
    static inline std::string token, cover_hash, cover_bytes;
    static inline std::int64_t album_id = 0;
};

// The expected JSON is read from the library directly and not written out, so the test follows
// changes in the row format and fails only when the route and the read differ.
TEST_F(LocalApiTest, CatalogRoutesAnswerTheReadCommandsJsonToACallerWithTheToken) {
    const std::string mid = core::get_or_create_machine_id();
    auto labels = library->reads().get_labels(library::ListParams{});
    ASSERT_TRUE(labels);
    auto composers = library->reads().get_composers(library::ListParams{});
    ASSERT_TRUE(composers);
    auto album = library->reads().get_album("alb blue");
    ASSERT_TRUE(album);
    auto skips = library::list_scan_skip_page(library->engine().local_core(), 500, 0);
    ASSERT_TRUE(skips);
    const auto stats = read_now([] { return library->reads().get_stats(); });
    // Mirrors the limit=200 query used on the albums route further down, so that both sides ask
    // for the same page.
    std::optional<library::ListParams> page(std::in_place);
    page->limit = 200;
    page->offset = 0;
    auto albums = read_now([&] { return library->reads().get_albums(page); });

    // Labels and composers are expected just as the read returns them. Stats is wrapped next to
    // the machine id, and the album and skip answers are stamped with it. The album is asked for
    // once by query and once by path, and both must give the same JSON.
    struct Case {
        std::string target;
        core::Json expected;
    } cases[] = {
        {"/api/catalog/labels", *labels},
        {"/api/catalog/composers", *composers},
        {"/api/catalog/stats", core::Json{{"machine_id", mid}, {"stats", stats}}},
        {"/api/catalog/album?album_id=alb%20blue", proxy::stamp_catalog_json(*album, mid, {})},
        {"/api/catalog/album/alb%20blue", proxy::stamp_catalog_json(*album, mid, {})},
        {"/api/catalog/scan-skips", proxy::stamp_catalog_json(*skips, mid, {})},
    };
    for (const auto& c : cases) {
        // The Origin sent here must come back in the allow header. The refusal test sends no
        // Origin and expects a fixed one.
        auto r = get(c.target, {"Origin: https://app.velmora.example"});
        EXPECT_EQ(r.status, 200) << c.target << " " << r.body;
        // A body that does not parse becomes null JSON, so it fails as a mismatch with the target
        // named instead of reading a missing value.
        EXPECT_EQ(core::parse_json(r.body).value_or(core::Json()), c.expected) << c.target;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://app.velmora.example") << c.target;
    }
    // The album page carries its snapshot marks; the rows are the read's rows.
    auto r = get("/api/catalog/albums?limit=200");
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = core::parse_json(r.body).value_or(core::Json());
    // Only the albums member is compared, because the route adds marks of its own around the rows
    // that the plain read does not have.
    EXPECT_EQ(got["albums"], proxy::stamp_catalog_json(albums, mid, {})["albums"]);
    EXPECT_EQ(got["machine_id"], mid);
    ASSERT_EQ(got["albums"].size(), 1u);  // an album without tracks is not listed
    EXPECT_EQ(got["albums"][0]["machine_id"], mid);
    EXPECT_EQ(skips->at("total"), 1);

    auto health = get("/api/health");
    EXPECT_EQ(health.status, 200);
    auto h = core::parse_json(health.body).value_or(core::Json());
    // Health answers 200 even while its own ok field is false. The tunnel slot is still empty at
    // this point: the tests that put an address in it are declared later.
    EXPECT_EQ(h["catalog_ready"], true);
    EXPECT_EQ(h["tunnel_active"], false);
    EXPECT_EQ(h["ok"], false);
    EXPECT_EQ(h["stats"], stats);

    // An empty id is a bad request, while a well-formed id that matches nothing is a 404. In the
    // query form an empty album_id is refused even though id=1 follows, so the second name is no
    // fallback for an empty first one.
    EXPECT_EQ(get("/api/catalog/album/").status, 400);
    EXPECT_EQ(get("/api/catalog/album?album_id=&id=1").body, R"({"error":"album id required"})");
    EXPECT_EQ(get("/api/catalog/album/999999").status, 404);
    // One letter more than a real route must not match it as a prefix.
    EXPECT_EQ(get("/api/catalog/albumsx").status, 404);
}

// Answers are kept per catalog generation: a commit by any connection
// shows in the next answer, and a tunnel caller's answer (with tunnel cover
// addresses) is never served to a local one.
TEST_F(LocalApiTest, CatalogAnswersFollowEveryCommitAndKeepCallerKindsApart) {
    auto title = [&] {
        auto r = get("/api/catalog/album/alb%20blue");
        return core::parse_json(r.body).value_or(core::Json())["album"]["title"];
    };
    EXPECT_EQ(title(), "Blue Hours");
    // Asked again with no commit in between, so a kept answer must equal the fresh one.
    EXPECT_EQ(title(), "Blue Hours");
    {
        // The write goes through a connection of its own, not through the API, and that connection
        // is closed at the end of the block. The next answer can only be right if the commit
        // itself is noticed.
        auto conn = library->catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(conn->execute("UPDATE albums SET title = 'Blue Hours (Live)' WHERE id = ?1", {album_id}));
    }
    EXPECT_EQ(title(), "Blue Hours (Live)");
    {
        // Puts the seeded title back. This is also a second commit, so the answer must change
        // again and not stay at the one kept from the first.
        auto conn = library->catalog().write_path().open_catalog_write_connection();
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(conn->execute("UPDATE albums SET title = 'Blue Hours' WHERE id = ?1", {album_id}));
    }
    EXPECT_EQ(title(), "Blue Hours");

    // Reads the cover address of the single listed album. EXPECT does not stop the lambda, so an
    // empty list needs its own return before element 0 is touched. The two marker texts tell no
    // album from an album without an address.
    auto cover = [&] {
        auto r = get("/api/catalog/albums?limit=200");
        const auto albums = core::parse_json(r.body).value_or(core::Json())["albums"];
        EXPECT_EQ(albums.size(), 1u) << r.status << " " << r.body;
        if (albums.empty()) return std::string("<no album>");
        const auto url = albums[0].find("cover_art_url");
        return url != albums[0].end() && url->is_string() ? url->get<std::string>() : std::string("<none>");
    };
    // The same request is sent three times and only the tunnel slot changes: empty, filled, empty
    // again. The third answer must equal the first, which fails if the answer kept for the tunnel
    // were reused.
    const std::string local_cover = cover();
    **tunnel->lock_or_error() = "https://tunnel.example.net";
    const std::string tunnel_cover = cover();
    tunnel->lock_or_error().value()->reset();
    EXPECT_EQ(cover(), local_cover);
    EXPECT_EQ(tunnel_cover, "https://tunnel.example.net/cover/" + cover_hash);
    EXPECT_NE(local_cover, tunnel_cover);
}

TEST_F(LocalApiTest, CallersWithoutTheTokenOrWithAForeignHostAreRefused) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    // Each case is a set of headers with its exact refusal. The two 403 cases carry the valid
    // token, so only the foreign or absent Host can be the reason for them.
    struct Case {
        std::vector<std::string> headers;
        int status;
        std::string body;
    } cases[] = {
        {{host}, 401, R"({"error":"missing bearer token","ok":false})"},
        {{host, "Authorization: Bearer " + std::string(64, '0')},
         401,
         R"({"error":"invalid bearer token","ok":false})"},
        {{"Host: evil.example:" + std::to_string(port), "Authorization: Bearer " + token},
         403,
         R"({"error":"host not allowed","ok":false})"},
        {{"Authorization: Bearer " + token}, 403, R"({"error":"host not allowed","ok":false})"},
    };
    // Nine targets with four header sets each make 36 requests. The image routes must refuse with
    // the same JSON as the catalog routes, and the allow header must be there on refusals too.
    for (const std::string& target : std::vector<std::string>{
             "/api/catalog/albums", "/api/catalog/labels", "/api/catalog/composers", "/api/catalog/stats",
             "/api/health", "/api/catalog/scan-skips", "/api/catalog/album/1", "/cover/" + cover_hash,
             "/thumb/0123456789abcdef"}) {
        for (const auto& c : cases) {
            auto r = http(port, "GET", target, c.headers);
            EXPECT_EQ(r.status, c.status) << target;
            EXPECT_EQ(r.body, c.body) << target;
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://velmora.example") << target;
        }
    }
    // Two Host headers, either one foreign: refused before any check reads one.
    for (const auto& pair :
         {std::vector<std::string>{host, "Host: evil.example", "Authorization: Bearer " + token},
          std::vector<std::string>{"Host: evil.example", host, "Authorization: Bearer " + token},
          std::vector<std::string>{host, host, "Authorization: Bearer " + token}}) {
        // The third set repeats the accepted Host and is still refused, so the number of Host
        // headers decides and not their values. The POST shows the same rule on the invoke route.
        EXPECT_EQ(http(port, "GET", "/api/catalog/albums", pair).status, 400);
        EXPECT_EQ(http(port, "POST", "/api/transport/invoke", pair, R"({"command":"stop"})").status, 400);
    }
    // A maintenance route takes POST only, and POST needs the token too.
    EXPECT_EQ(get("/api/catalog/scan-skips/retry?skip_id=1").status, 404);
    EXPECT_EQ(http(port, "POST", "/api/catalog/scan-skips/retry?skip_id=1", {host}).status, 401);
    // The row is named with id here, which the route accepts as well as skip_id. Below, a negative
    // skip_id gets the same message as a missing one would.
    auto retried =
        http(port, "POST", "/api/catalog/scan-skips/retry?id=1", {host, "Authorization: Bearer " + token});
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(http(port, "POST", "/api/catalog/scan-skips/retry?skip_id=-3",
                   {host, "Authorization: Bearer " + token})
                  .body,
              R"({"error":"skip_id required"})");
    // The retry-all runs the page command's body: every unresolved skip read again.
    EXPECT_EQ(http(port, "POST", "/api/catalog/scan-skips/retry-all", {host}).status, 401);
    auto all =
        http(port, "POST", "/api/catalog/scan-skips/retry-all", {host, "Authorization: Bearer " + token});
    ASSERT_EQ(all.status, 200) << all.body;
    // Only the presence of the counters is checked. Their values are left open, since the single
    // retry above has already worked on the one seeded skip.
    auto body = core::parse_json(all.body);
    ASSERT_TRUE(body) << all.body;
    EXPECT_TRUE(body->contains("total_retried")) << all.body;
    EXPECT_TRUE(body->contains("albums_after")) << all.body;
}

TEST_F(LocalApiTest, CoversCarryAnEntityTagImmutableCachingAnd304) {
    const std::string quoted = "\"" + cover_hash + "\"";
    auto full = get("/cover/" + cover_hash);
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(full.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(full.header("ETag"), quoted);
    EXPECT_EQ(full.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(full.body, cover_bytes);

    // By album id: the tag is the artwork's hash, not the id.
    auto by_album = get("/artwork/" + std::to_string(album_id));
    EXPECT_EQ(by_album.header("ETag"), quoted);
    EXPECT_EQ(by_album.body, cover_bytes);

    // A 304 is given only when the whole header value is the hash, quoted or bare. A weak tag, a
    // list that contains the hash and the star all get the full image with 200, which costs a
    // transfer but never leaves the client without a body.
    struct Case {
        std::string inm;
        int status;
    } cases[] = {
        {quoted, 304}, {cover_hash, 304}, {"W/" + quoted, 200}, {quoted + ", \"b\"", 200}, {"*", 200}};
    for (const auto& c : cases) {
        // Asks the cover route by album row id while the tag is the hash, so the route takes
        // either key and compares tags only after finding the artwork.
        auto r = get("/cover/" + std::to_string(album_id), {"If-None-Match: " + c.inm});
        EXPECT_EQ(r.status, c.status) << c.inm;
        EXPECT_EQ(r.header("ETag"), quoted) << c.inm;
        // A 304 must have no body and no Content-Length, so that a client does not wait for bytes
        // or take the stored image to be empty.
        if (c.status == 304) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-Length"), "<absent>");
        }
    }

    auto thumb = get("/thumb/0123456789abcdef");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.header("ETag"), "\"0123456789abcdef\"");
    EXPECT_EQ(thumb.body.size(), 600u);
    EXPECT_EQ(get("/thumb/0123456789abcdef", {"If-None-Match: \"0123456789abcdef\""}).status, 304);
    // No thumbnail, an upper-case key, a missing cover.
    auto missing_thumb = get("/cover/" + cover_hash + "?size=thumb");
    EXPECT_EQ(missing_thumb.status, 404);
    EXPECT_EQ(missing_thumb.header("Cache-Control"), "no-store");
    // The same digits in upper case are not the same key, although the lower-case thumbnail
    // exists.
    EXPECT_EQ(get("/thumb/0123456789ABCDEF").header("Cache-Control"), "no-store");
    auto none = get("/cover/" + std::string(64, 'b'));
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.header("Cache-Control"), "<absent>");
}

TEST_F(LocalApiTest, ARendererFetchesACoverThroughItsSignedUrlWithoutTheToken) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    const std::string signed_query = server->keys().signed_cover_query(cover_hash);
    // Only a Host header is sent, so the signature in the query is the one thing that can admit
    // this request.
    auto ok = http(port, "GET", "/cover/" + cover_hash + "?" + signed_query, {host});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, cover_bytes);

    std::string tampered = signed_query;
    // Index 4 is the first character after "sig=". It becomes '1' if it was '0' and '0' otherwise,
    // so the signature differs whatever it started with.
    tampered[4] = tampered[4] == '0' ? '1' : '0';
    // Signed with the real key for this cover and with the same exp that the query states, so the
    // signature itself matches and only the long past time can refuse it.
    const std::string expired =
        "sig=" + server->keys().sign_stream_token("cover:" + cover_hash, 1) + "&exp=1";
    for (const std::string& target : std::vector<std::string>{
             "/cover/" + std::string(64, 'b') + "?" + signed_query,  // signed for another key
             "/cover/" + cover_hash + "?" + tampered,                // forged
             "/cover/" + cover_hash + "?" + expired,                 // out of date
             "/cover/" + cover_hash + "?exp=99999999999",            // no signature
             "/artwork/" + cover_hash + "?" + signed_query,          // only the cover route takes it
             "/thumb/0123456789abcdef?" + signed_query}) {
        auto r = http(port, "GET", target, {host});
        EXPECT_EQ(r.status, 401) << target;
    }
    // The URL handed to a renderer carries such a signature.
    auto url = proxy::build_cover_url(server->keys(), server->primary_lan(), cover_hash, "127.0.0.1", port);
    ASSERT_TRUE(url) << url.error().message;
    const auto q = url->find("/cover/" + cover_hash + "?sig=");
    ASSERT_NE(q, std::string::npos) << *url;
    // Cuts off everything up to the query: "/cover/" is 7 characters, the hash 64 and the question
    // mark 1, so 8 plus the hash length leaves text starting at "sig=".
    const std::string handed = url->substr(q + 8 + cover_hash.size());
    // A missing parameter becomes an empty string, which then has to fail the verification instead
    // of being read from an empty optional.
    EXPECT_TRUE(server->keys().verify_cover_signature(cover_hash,
                                                      proxy::query_param(handed, "sig").value_or(""),
                                                      proxy::query_param(handed, "exp").value_or("")));
    // A signature never lets a foreign Host in.
    EXPECT_EQ(http(port, "GET", "/cover/" + cover_hash + "?" + signed_query, {"Host: evil.example"}).status,
              403);
}

TEST_F(LocalApiTest, TransportInvokeNeedsTheBearerTokenAndAnswersTheDispatcher) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    const std::string auth = "Authorization: Bearer " + token;
    auto ok = http(port, "POST", "/api/transport/invoke", {host, auth},
                   R"({"command":"get_volume","args":{"rendererId":"r1"}})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true,"result":{"rendererId":"r1"}})");
    auto unknown = http(port, "POST", "/api/transport/invoke", {host, auth}, R"({"command":"format_disk"})");
    // The status line "HTTP/1.1 500 Internal Server Error" is 34 characters long. The 500 and the
    // text come from EchoTransport, so the route passes the dispatcher's status and body on
    // unchanged.
    EXPECT_EQ(unknown.head.substr(0, 34), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(unknown.body, R"({"error":"unsupported local transport command: format_disk","ok":false})");
    // Folder browsing is the main window's alone: never over HTTP.
    for (const std::string command : {"local_library_list_directory", "list_directory", "browse_directory"}) {
        // EchoTransport refuses these names like any other it does not know. Its error text in the
        // answer shows that the route handed the command on and did not handle it by itself.
        auto browse = http(port, "POST", "/api/transport/invoke", {host, auth},
                           R"({"command":")" + command + R"(","args":{"path":"/"}})");
        EXPECT_EQ(browse.body,
                  R"({"error":"unsupported local transport command: )" + command + R"(","ok":false})");
    }
    auto none = http(port, "POST", "/api/transport/invoke", {host}, R"({"command":"get_volume"})");
    EXPECT_EQ(none.status, 401);
    // Bodies are compared as text, so key order counts: here ok comes before error, while the
    // catalog routes put error first.
    EXPECT_EQ(none.body, R"({"ok":false,"error":"missing bearer token"})");
    auto wrong = http(port, "POST", "/api/transport/invoke", {host, "Authorization: Bearer nope"},
                      R"({"command":"get_volume"})");
    EXPECT_EQ(wrong.body, R"({"ok":false,"error":"invalid bearer token"})");
    // A body without a command is stopped by the route, because the dispatcher here answers only
    // 200 or 500.
    EXPECT_EQ(http(port, "POST", "/api/transport/invoke", {host, auth}, R"({"args":{}})").status, 400);
}

// A remote client registers a library file for a tunnel stream URL: only a
// file of a library source, with this machine's id, and only while a tunnel
// address is known.
TEST_F(LocalApiTest, RegisterFileHandsOutSignedTunnelUrlsForLibraryFilesOnly) {
    namespace fs = std::filesystem;
    // Two sibling folders: only music is written to the active sources, so private is outside the
    // library. The upper-case extension of Song.FLAC must still count as audio.
    const fs::path music = env->root() / "music";
    const fs::path outside = env->root() / "private";
    fs::create_directories(music);
    fs::create_directories(outside);
    std::ofstream(music / "Song.FLAC") << "fLaC";
    std::ofstream(music / "cover.jpg") << "jpg";
    std::ofstream(music / "notes.txt") << "private notes";
    std::ofstream(outside / "secret.flac") << "fLaC";
    fs::create_symlink(outside / "secret.flac", music / "escape.flac");
    ASSERT_TRUE(library::write_active_sources_file(library->engine().local_core().local_core_sources_path(),
                                                   library::ActiveSourceState{{music.string()}}));
    const std::string mid = core::get_or_create_machine_id();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    const std::string auth = "Authorization: Bearer " + token;
    auto post = [&](const core::Json& body, std::vector<std::string> headers) {
        return http(port, "POST", "/api/register-file", headers, body.dump());
    };
    auto body = [&](const fs::path& p, std::string id) {
        return core::Json{{"file_path", p.string()}, {"machine_id", id}};
    };

    (**tunnel->lock_or_error()) = std::nullopt;
    // Counted as a difference, because the session map is shared with the other tests and may
    // already hold entries.
    const auto before = (*sessions->lock_or_error())->size();
    auto no_tunnel = post(body(music / "Song.FLAC", mid), {host, auth});
    EXPECT_EQ(no_tunnel.status, 503);
    EXPECT_EQ((*sessions->lock_or_error())->size(), before + 1);  // registered all the same

    (**tunnel->lock_or_error()) = std::string("https://abc.tunnel.example/");
    // The tunnel address was set with a trailing slash, and the URL must still have a single slash
    // before "stream".
    auto ok = post(body(music / "Song.FLAC", mid), {host, auth});
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto answer = core::parse_json(ok.body).value_or(core::Json());
    // The first 13 characters are the brace, the quoted key and the colon, which fixes expiresAt
    // as the first key of the answer.
    EXPECT_EQ(ok.body.substr(0, 13), R"({"expiresAt":)");
    const std::string url = answer["url"];
    EXPECT_TRUE(url.starts_with("https://abc.tunnel.example/stream/")) << url;
    // 28,700,000 ms is 7 hours, 58 minutes and 20 seconds. The clock is read after the answer
    // arrived, so the time spent on the request counts against the margin.
    EXPECT_GT(answer["expiresAt"].get<std::int64_t>(), core::now_unix_millis() + 28'700'000);

    // Each case takes the request that just succeeded and changes one thing, so the status can be
    // traced to that change. An empty machine id is a bad request (400), a wrong one a refusal
    // (403). The NUL case gives the length 6 to std::string, since a plain literal would end at
    // the NUL and the name would stay "notes.txt".
    struct Case {
        core::Json body;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {body(music / "Song.FLAC", mid), {host}, 401},                        // no token
        {body(music / "Song.FLAC", mid), {"Host: evil.example", auth}, 403},  // rebinding
        {body(music / "Song.FLAC", "not-" + mid), {host, auth}, 403},         // another machine
        {body(music / "Song.FLAC", ""), {host, auth}, 400},
        {body(music / "missing.flac", mid), {host, auth}, 404},
        {body(music / "cover.jpg", mid), {host, auth}, 403},      // not audio
        {body(outside / "secret.flac", mid), {host, auth}, 403},  // outside every source
        {body(music / "escape.flac", mid), {host, auth}, 403},    // symlink out of the source
        // The system opens "notes.txt": a NUL must not smuggle a text file in.
        {body((music / "notes.txt").string() + std::string("\0.flac", 6), mid), {host, auth}, 400},
    };
    for (const auto& c : cases) {
        auto r = post(c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
    }
    // Request text never starts a log line of its own.
    EXPECT_EQ(post(body("/nowhere/a\n[Proxy] forged\x1b[2J.flac", mid), {host, auth}).status, 404);
    // The log is read into a string at this moment, so it has to be fetched again after the album
    // requests below. The first search proves that the text was logged in escaped form, the second
    // that no line begins with it.
    const std::string log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("file not found: /nowhere/a\\x0a[Proxy] forged\\x1b[2J.flac"), std::string::npos);
    EXPECT_EQ(log.find("\n[Proxy] forged"), std::string::npos);
    // The same for an album id, whose lookup failure is logged with it.
    EXPECT_EQ(get("/api/catalog/album/a%0a[service:1]%20[2099-01-01]%20ERROR%20FORGED%1b[2J").status, 404);
    EXPECT_EQ(get("/api/catalog/album/b%00nul").status, 404);
    const std::string album_log = velmora::test::captured_text_log();
    EXPECT_NE(album_log.find("'a\\x0a[service:1] [2099-01-01] ERROR FORGED\\x1b[2J'"), std::string::npos)
        << album_log;
    EXPECT_NE(album_log.find("'b\\x00nul'"), std::string::npos);
    EXPECT_EQ(album_log.find("\n[service:1] [2099-01-01] ERROR FORGED"), std::string::npos);
    EXPECT_EQ(album_log.find('\0'), std::string::npos);
    // The link gets the same text as a file that plainly lies outside, although its own path is
    // inside the source.
    auto escaped = post(body(music / "escape.flac", mid), {host, auth});
    EXPECT_EQ(escaped.body, R"({"error":"Access denied: file is outside configured library directories"})");
}

// A registered file, or a folder on its path, swapped for a link to a file
// outside the library after registration: the stream answers 404 and never
// a byte of the outside file.
TEST_F(LocalApiTest, AFileSwappedForALinkAfterRegistrationIsNotStreamed) {
    namespace fs = std::filesystem;
    // Both folders may be left from another test. create_directories accepts existing ones, and
    // the streams below overwrite the files.
    const fs::path music = env->root() / "music";
    const fs::path outside = env->root() / "private";
    fs::create_directories(music / "album");
    fs::create_directories(outside / "album");
    for (const fs::path& p : {music / "kept.flac", music / "swapped.flac", music / "album" / "track.flac"})
        std::ofstream(p) << "fLaC library";
    std::ofstream(outside / "secret.flac") << "fLaC SECRET";
    std::ofstream(outside / "album" / "track.flac") << "fLaC SECRET";
    ASSERT_TRUE(library::write_active_sources_file(library->engine().local_core().local_core_sources_path(),
                                                   library::ActiveSourceState{{music.string()}}));
    (**tunnel->lock_or_error()) = std::string("https://abc.tunnel.example/");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    const std::string auth = "Authorization: Bearer " + token;
    const std::string mid = core::get_or_create_machine_id();
    // The stream path of the signed URL register-file hands out.
    auto register_file = [&](const fs::path& p) {
        auto r = http(port, "POST", "/api/register-file", {host, auth},
                      core::Json{{"file_path", p.string()}, {"machine_id", mid}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string url = core::parse_json(r.body).value_or(core::Json())["url"];
        return url.substr(url.find("/stream/"));
    };
    // All three are registered while they are ordinary library files. The swaps have to come after
    // this, or registration itself would refuse them. The first file is never touched and shows
    // that streaming works at all.
    const std::string kept = register_file(music / "kept.flac");
    const std::string swapped = register_file(music / "swapped.flac");
    const std::string in_folder = register_file(music / "album" / "track.flac");

    fs::remove(music / "swapped.flac");
    fs::create_symlink(outside / "secret.flac", music / "swapped.flac");
    // Here a folder on the path becomes the link, while track.flac at its end is a regular file. A
    // check of the last path component alone would not notice it.
    fs::remove_all(music / "album");
    fs::create_directory_symlink(outside / "album", music / "album");

    // No token is sent: the signed path alone admits the request.
    auto fetched = http(port, "GET", kept, {host});
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "fLaC library");
    for (const std::string& target : {swapped, in_folder}) {
        auto r = http(port, "GET", target, {host});
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
    }
}

// A source the user configured admits its files before any scan has walked
// it; once the source is removed from the list, the same file is refused.
TEST_F(LocalApiTest, AConfiguredSourceAdmitsItsFilesBeforeAnyScanAndNotAfterItsRemoval) {
    namespace fs = std::filesystem;
    const fs::path configured = env->root() / "configured";
    fs::create_directories(configured);
    std::ofstream(configured / "Track.flac") << "fLaC";
    const fs::path list = env->support() / "library_sources.json";
    // Replaces the whole list in one atomic write. The ASSERT returns only from this lambda, so a
    // failed write is recorded but the test goes on.
    auto write_sources = [&](std::vector<commands::LibrarySource> sources) {
        ASSERT_TRUE(core::write_file_atomic(list, commands::LibrarySources{std::move(sources)}.to_text()));
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    const std::string auth = "Authorization: Bearer " + token;
    auto register_file = [&] {
        const core::Json body{{"file_path", (configured / "Track.flac").string()},
                              {"machine_id", core::get_or_create_machine_id()}};
        return http(port, "POST", "/api/register-file", {host, auth}, body.dump());
    };
    (**tunnel->lock_or_error()) = std::string("https://abc.tunnel.example/");

    // The file belongs to the second entry, and the first names a folder this test never creates.
    // Every entry has to be considered, and one that does not fit must not spoil the others.
    write_sources(
        {commands::LibrarySource{.id = "src-a", .path = (env->root() / "elsewhere").string(), .label = "A"},
         commands::LibrarySource{.id = "src-b", .path = configured.string(), .label = "B"}});
    // The gate is asked directly and then through the route, which ties the HTTP answer to the
    // same decision.
    EXPECT_TRUE(library->file_access().check_library_file((configured / "Track.flac").string(), "test"));
    auto admitted = register_file();
    EXPECT_EQ(admitted.status, 200) << admitted.body;

    // Only the file on disk changes; nothing is restarted or told about it. The next request must
    // already see the shorter list.
    write_sources(
        {commands::LibrarySource{.id = "src-a", .path = (env->root() / "elsewhere").string(), .label = "A"}});
    auto refused = register_file();
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"Access denied: file is outside configured library directories"})");
    auto gate = library->file_access().check_library_file((configured / "Track.flac").string(), "test");
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().text(), "Access denied: file is outside configured library directories");
    // Takes the list away again, so tests that follow find no configured sources.
    fs::remove(list);
}

// Enrichment-only cover URLs are counted by a dry run and cleared by a real
// one; only the boolean true makes a dry run.
TEST_F(LocalApiTest, EvictionClearsEnrichmentOnlyCoverUrls) {
    auto conn = library->catalog().write_path().open_catalog_write_connection();
    ASSERT_TRUE(conn);
    auto exec = [&](const std::string& sql) { ASSERT_TRUE(conn->execute(sql, {})) << sql; };
    // Two artwork rows for the albums below to point to, one for "Ext" and one for "Unhashed". The
    // counts further down show that the first protects its album's cover address and the second
    // does not.
    exec(
        "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ('external', 'image/jpeg', 'y', "
        "'ext1'), "
        "('folder', 'image/jpeg', 'z', '')");
    // E1 and E2 have an address and no artwork, so both count. "Blank" holds only spaces, which is
    // not counted and not cleared. With "Unhashed" from the next insert this makes the 3 in the
    // answers.
    exec(
        "INSERT INTO albums (title, sort_title, cover_art_url, enrichment_attempted_at, created_at, "
        "updated_at) "
        "VALUES ('E1', 'e1', 'http://cdn/1.jpg', 't', 't0', 't0'), ('E2', 'e2', 'http://cdn/2.jpg', 't', "
        "'t0', 't0'), "
        "('Blank', 'blank', '   ', 't', 't0', 't0')");
    exec(
        "INSERT INTO albums (title, sort_title, cover_art_url, artwork_id, created_at, updated_at) VALUES "
        "('Ext', 'ext', 'http://cdn/3.jpg', (SELECT id FROM artwork WHERE hash = 'ext1'), 't0', 't0'), "
        "('Unhashed', 'unhashed', 'http://cdn/4.jpg', (SELECT id FROM artwork WHERE hash = ''), 't0', 't0')");
    const std::vector<std::string> h{"Host: localhost:" + std::to_string(port),
                                     "Authorization: Bearer " + token};
    const std::string route = "/api/local-library/evict-enrichment-covers";
    // The dry run has to come first: the same 3 must still be there for the real run after it. The
    // raw strings use the delimiter x because the text "cover(s)" followed by a quote would end a
    // plain one.
    EXPECT_EQ(
        http(port, "POST", route, h, R"({"dry_run":true})").body,
        R"x({"success":true,"dry_run":true,"cleared":3,"message":"3 enrichment-only cover(s) would be cleared"})x");
    // The text "true" is not the boolean, so this request really clears the rows. A client that
    // sends the flag as a string gets no dry run.
    EXPECT_EQ(
        http(port, "POST", route, h, R"({"dry_run":"true"})").body,
        R"x({"success":true,"dry_run":false,"cleared":3,"message":"Cleared 3 enrichment-only cover(s)"})x");
    // A request without a body is a real run as well. It finds nothing, which shows that the run
    // before it cleared all 3.
    EXPECT_EQ(
        http(port, "POST", route, h).body,
        R"x({"success":true,"dry_run":false,"cleared":0,"message":"No enrichment-only covers to clear"})x");
    // A failed query reads as -1, which can never pass for a count.
    auto left = conn->query_int("SELECT COUNT(*) FROM albums WHERE cover_art_url IS NOT NULL", {});
    EXPECT_EQ(left.value_or(-1), 2);                     // the blank one and the external one
    EXPECT_EQ(http(port, "GET", route, h).status, 404);  // POST only
}

}  // namespace
}  // namespace velmora::app
