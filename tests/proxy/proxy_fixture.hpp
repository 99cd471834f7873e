#pragma once
// The proxy under test: one listener per test process on an ephemeral
// loopback-reachable port, with short deadlines; curl as the client; nginx
// as a remote upstream with its own config in a temp dir.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "proxy/local_server.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::proxy::test {

struct Server {
    std::uint16_t port = 0;
    std::shared_ptr<ProxySessions> sessions;
    LocalServer* local = nullptr;
    ProxyKeys& keys() const { return local->keys(); }
};
// Short deadlines and an ephemeral port.
ProxyServerConfig test_config();
// The listener the tests of one process share, started on first use.
const Server& server();

// A listener of one test's own, for a configuration or peers the shared one
// does not have; stopped when it goes.
class OwnServer {
  public:
    explicit OwnServer(ProxyServerConfig config = test_config(), LocalServerPeers peers = {});
    ~OwnServer();
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;
    const Server& get() const noexcept { return s_; }

  private:
    core::Runtime runtime_;
    LocalServer local_;
    Server s_;
};

// A raw HTTP exchange on 127.0.0.1:port: sends `request`, returns all bytes
// until the server closes.
std::string raw_request(std::uint16_t port, const std::string& request,
                        const std::string& host = "127.0.0.1");

struct CurlResult {
    int exit_code = -1;
    int status = 0;
    std::string headers;  // the head as received
    std::string body;
};
CurlResult curl(const std::vector<std::string>& args, const std::string& url);

// nginx serving `root` on 127.0.0.1 (plain and TLS) with extra locations.
class Nginx {
  public:
    // extra: server-block directives appended to both servers.
    explicit Nginx(const std::filesystem::path& root, const std::string& extra = {});
    ~Nginx();
    std::uint16_t port() const { return port_; }
    std::uint16_t tls_port() const { return tls_port_; }
    const std::filesystem::path& ca_file() const { return ca_; }
    std::string url(const std::string& path) const;
    std::string tls_url(const std::string& path) const;

  private:
    std::filesystem::path dir_, ca_;
    std::uint16_t port_ = 0, tls_port_ = 0;
    pid_t pid_ = -1;
};

std::uint16_t free_port();

}  // namespace velmora::proxy::test
