// Starts the stream proxy on an ephemeral port, registers one local file for
// the page (loopback host) and prints its signed URL and this process's id,
// then serves until stdin closes. Used by proxy_vs_nginx.sh.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "core/hash.hpp"
#include "core/runtime.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <audio file>\n", argv[0]);
        return 2;
    }
    proxy::ProxyServerConfig cfg;
    cfg.first_port = 0;
    cfg.last_port = 0;
    constexpr unsigned kIoThreads = 4;
    core::Runtime runtime("velmora-rt", kIoThreads, 8);
    proxy::LocalServer server(runtime, cfg);
    auto sessions = std::make_shared<proxy::ProxySessions>();
    std::array<std::uint8_t, 32> secret{};
    core::random_bytes(secret);
    const auto port = server.start(secret, sessions, std::make_shared<proxy::TunnelUrlSlot>());
    if (port == 0) return 1;
    auto url = proxy::register_local_file_stream(*sessions, server.keys(), server.primary_lan(),
                                                 server.network_session_watch(), argv[1], "", port,
                                                 proxy::StreamConsumer::Browser, std::nullopt);
    if (!url) {
        std::fprintf(stderr, "%s\n", url.error().message.c_str());
        return 1;
    }
    std::printf("PID %d\nIO_THREADS %u\nURL %s\n", static_cast<int>(::getpid()), kIoThreads, url->c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
