// The web application for bench/idle_cpu.sh: a local HTTPS server that
// answers every request with one page, behind a CONNECT proxy through which
// the program's web view reaches it under the application's own name.
//
//   bench_web_app_stub PAGE_FILE
//
// Prints "ca PATH" (the server's certificate) and "proxy URL", then serves
// until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string>

#include "page_file.hpp"
#include "support/connect_proxy.hpp"
#include "support/https_stub.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_web_app_stub PAGE_FILE\n");
        return 2;
    }
    const auto page = read_page_file(argv[1]);
    if (!page) return 1;
    const std::string& html = *page;
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);  // before the servers' threads start
    velmora::test::HttpsStub app([&](const velmora::test::HttpsStub::Request&) {
        return velmora::test::HttpsStub::Response{200, html, false, "text/html; charset=utf-8"};
    });
    velmora::test::ConnectProxy proxy(app.port());
    std::printf("ca %s\nproxy %s\n", app.ca_file().c_str(), proxy.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&ends, &sig);
    return 0;
}
