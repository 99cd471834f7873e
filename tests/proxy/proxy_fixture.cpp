/*
 * Runs the proxy on real sockets inside the test process and drives it from outside, with raw TCP
 * requests, the curl program and an nginx child process. A server is put together from a runtime,
 * a listener built on that runtime and a session store that the listener and the test share.
 * Starting the listener with a random 32-byte secret yields its port, and port 0 counts as a
 * failed start. Nginx picks its ports with free_port and polls itself through raw_request until it
 * answers. Set-up that fails throws std::runtime_error, so a test does not go on without its
 * server.
 */
#include "proxy/proxy_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "core/hash.hpp"
#include "core/runtime.hpp"
#include "support/system_program.hpp"

namespace velmora::proxy::test {
namespace fs = std::filesystem;

ProxyServerConfig test_config() {
    ProxyServerConfig cfg;
    // With both ends 0 no fixed port is claimed, so test processes can run side by side; the port
    // to use is the one start() returns.
    cfg.first_port = 0;
    cfg.last_port = 0;
    cfg.timings.read_deadline = std::chrono::milliseconds(1500);
    return cfg;
}

const Server& server() {
    // The member order matters: local is built from runtime and so must come after it, and on
    // destruction it goes before it.
    struct Shared {
        core::Runtime runtime{"proxy-test-rt", 4, 8};
        LocalServer local{runtime, test_config()};
        Server s;
        Shared() {
            s.sessions = std::make_shared<ProxySessions>();
            s.local = &local;
            std::array<std::uint8_t, 32> secret{};
            core::random_bytes(secret);
            s.port = local.start(secret, s.sessions, std::make_shared<TunnelUrlSlot>());
            if (s.port == 0) throw std::runtime_error("proxy did not start");
        }
    };
    // Built by the first caller, even when several threads arrive at once. If the constructor
    // throws, the next call tries again.
    static Shared shared;
    return shared.s;
}

// The class declares runtime_ before local_, so the runtime exists when the listener is built from
// it.
OwnServer::OwnServer(ProxyServerConfig config, LocalServerPeers peers)
    : runtime_("proxy-own-rt", 2, 4), local_(runtime_, std::move(config), peers) {
    s_.sessions = std::make_shared<ProxySessions>();
    s_.local = &local_;
    std::array<std::uint8_t, 32> secret{};
    core::random_bytes(secret);
    s_.port = local_.start(secret, s_.sessions, std::make_shared<TunnelUrlSlot>());
    if (s_.port == 0) throw std::runtime_error("proxy did not start");
}

OwnServer::~OwnServer() {
    // The listener stops while its runtime is still running; the runtime follows.
    local_.stop();
    runtime_.stop();
}

// An empty result means either a failed connect or a server that closed without a byte. There is
// no receive timeout, so the request has to be one after which the server closes the connection.
std::string raw_request(std::uint16_t port, const std::string& request, const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return {};
    }
    // An empty request leaves the connection silent. MSG_NOSIGNAL turns a write to a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is the server's close and a negative value an error such as a reset; both return what
        // has arrived so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The head goes to a file through -D, so that standard output holds the body alone. The process id
// and the counter keep the file names of parallel calls apart.
CurlResult curl(const std::vector<std::string>& args, const std::string& url) {
    static std::atomic<int> seq{0};
    const fs::path head =
        fs::temp_directory_path() / fmt::format("velmora-proxy-curl-{}-{}.head", ::getpid(), seq++);
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-D", head.string()};
    // The caller's arguments follow the defaults, so a second --max-time replaces the 30 seconds.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    auto r = velmora::test::run_tool(argv);
    CurlResult c;
    c.exit_code = r.exit_code;
    c.body = std::move(r.out);
    std::ifstream in(head, std::ios::binary);
    c.headers.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(head);
    // The last status line wins (curl -L writes every hop's head).
    auto at = c.headers.rfind("HTTP/1.1 ");
    // The 9 skips "HTTP/1.1 ", and atoi stops at the next space: "HTTP/1.1 206 Partial Content"
    // gives 206. Without such a line the status stays 0.
    if (at != std::string::npos) c.status = std::atoi(c.headers.c_str() + at + 9);
    return c;
}

// Binds to port 0, reads back the kernel's choice and releases it. The port is free only at that
// moment: another process may take it before the caller binds.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {
void must(const velmora::test::ToolResult& r, const char* what) {
    if (!r.ok()) throw std::runtime_error(fmt::format("{} failed: {}", what, r.err));
}
}  // namespace

Nginx::Nginx(const fs::path& root, const std::string& extra) {
    dir_ = fs::temp_directory_path() / fmt::format("velmora-nginx-{}-{}", ::getpid(), core::uuid_v4());
    fs::create_directories(dir_ / "tmp");
    using velmora::test::run_tool;
    // A test CA and a server certificate for 127.0.0.1 signed by it.
    ca_ = dir_ / "ca.pem";
    // -nodes leaves the keys unencrypted, so nginx can load its key without asking for a
    // passphrase.
    must(run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                   "/CN=Velmora Test CA", "-keyout", (dir_ / "ca.key").string(), "-out", ca_.string()}),
         "openssl ca");
    must(run_tool({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                   (dir_ / "srv.key").string(), "-out", (dir_ / "srv.csr").string()}),
         "openssl csr");
    {
        // The block closes the stream, which puts the line on disk before openssl reads it.
        // Clients match an IP address against this extension.
        std::ofstream ext(dir_ / "ext.cnf");
        ext << "subjectAltName=IP:127.0.0.1\n";
    }
    must(run_tool({"openssl", "x509", "-req", "-in", (dir_ / "srv.csr").string(), "-CA", ca_.string(),
                   "-CAkey", (dir_ / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
                   (dir_ / "ext.cnf").string(), "-out", (dir_ / "srv.pem").string()}),
         "openssl sign");
    // A port may be taken between free_port and nginx's own bind, so each attempt picks a new pair
    // and rewrites the configuration.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        tls_port_ = free_port();
        const std::string t = (dir_ / "tmp").string();
        std::ofstream conf(dir_ / "nginx.conf");
        // Doubled braces come out as single ones; single braces are the named arguments. With
        // daemon and master_process off, the forked child is itself the server, so signals and
        // waits on pid_ reach it.
        conf << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {t};
  proxy_temp_path {t};
  fastcgi_temp_path {t};
  uwsgi_temp_path {t};
  scgi_temp_path {t};
  types {{ audio/flac flac; audio/mpeg mp3; application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{port};
    root {root};
    {extra}
  }}
  server {{
    listen 127.0.0.1:{tls} ssl;
    ssl_certificate {dir}/srv.pem;
    ssl_certificate_key {dir}/srv.key;
    root {root};
    {extra}
  }}
}}
)",
                            fmt::arg("dir", dir_.string()), fmt::arg("t", t), fmt::arg("port", port_),
                            fmt::arg("tls", tls_port_), fmt::arg("root", root.string()),
                            fmt::arg("extra", extra));
        // Flushes the configuration before the child can read it.
        conf.close();
        const std::string nginx = velmora::test::find_program("nginx").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(nginx.c_str(), "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), nullptr);
            ::_exit(127);
        }
        // Ready when both ports accept.
        for (int i = 0; i < 100; ++i) {
            // Any reply will do, a 404 included. HTTP/1.0 makes nginx close after it, which lets
            // raw_request return.
            if (!raw_request(port_, "GET /__ready HTTP/1.0\r\n\r\n").empty()) return;
            int st = 0;
            // An early exit, as when a port is already in use, ends the wait at once.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    throw std::runtime_error("nginx did not start");
}

Nginx::~Nginx() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string Nginx::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}
std::string Nginx::tls_url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", tls_port_, path);
}

}  // namespace velmora::proxy::test
