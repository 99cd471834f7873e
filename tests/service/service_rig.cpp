#include "service_rig.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/http_client.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace velmora::test {

std::filesystem::path service_log_path() {
    return core::logs_dir() / "VelmoraConnector_rCURRENT.log";
}

std::filesystem::path service_socket_path() {
    std::string user;
    if (const char* u = std::getenv("USER"))
        for (const char* p = u; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-') user.push_back(*p);
    if (user.empty()) user = "default";
    return *core::runtime_dir() / ("velmora-connector-" + user);
}

std::optional<std::string> ask_socket(const std::filesystem::path& endpoint, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A server that closed unread must not end the test with SIGPIPE.
    if (!bytes.empty() &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return std::nullopt;
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.empty()) return std::nullopt;
    return reply;
}

ServiceProcess::ServiceProcess(std::vector<std::string> extra_args, std::filesystem::path program) {
    if (program.empty()) program = VELMORA_SERVICE_BIN;
    std::vector<std::string> args{program.string()};
    for (auto& a : extra_args) args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) running_ = true;
}

ServiceProcess::ServiceProcess(const ServiceLaunch& launch) {
    std::string program = VELMORA_SERVICE_BIN;
    char* argv[] = {program.data(), nullptr};
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (launch.open_files) files.rlim_cur = *launch.open_files;
    const int ns =
        launch.netns.empty() ? -1 : ::open(("/run/netns/" + launch.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (!launch.netns.empty() && ns < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    if (ns >= 0) ::close(ns);
    running_ = pid_ > 0;
}

ServiceProcess::~ServiceProcess() {
    if (running_) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit();
    }
}

void ServiceProcess::kill_hard() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit();
}

int ServiceProcess::wait_exit(std::chrono::seconds bound) {
    if (!running_) return status_;
    int status = 0;
    const bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    if (!done) return -1;
    running_ = false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

std::string ServiceProcess::own_log() const {
    const std::string tag = "[service:" + std::to_string(pid_) + "]";
    std::istringstream in(read_text(service_log_path()));
    std::string out, line;
    while (std::getline(in, line))
        if (line.find(tag) != std::string::npos) out += line + "\n";
    return out;
}

unsigned ServiceProcess::proxy_port() const {
    const std::string key = "[Service] proxy ready on port ";
    const auto log = own_log();
    const auto at = log.find(key);
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(log.substr(at + key.size())));
}

bool ServiceProcess::log_shows(const std::string& text, std::chrono::seconds bound) const {
    return eventually([&] { return own_log().find(text) != std::string::npos; }, bound);
}

core::Json wait_listed_albums(unsigned port, const std::filesystem::path& token_file, std::size_t count,
                              std::string& last) {
    core::Json albums;
    const bool listed = eventually(
        [&] {
            core::HttpRequest req;
            req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/catalog/albums?limit=50";
            req.headers = {{"Authorization", "Bearer " + read_text(token_file)}};
            auto r = core::http_request(req);
            last = r ? std::to_string(r->status) + " " + r->body : r.error().message;
            if (!r || r->status != 200) return false;
            albums = core::parse_json(r->body).value_or(core::Json());
            return albums.contains("albums") && albums["albums"].size() == count;
        },
        std::chrono::seconds(20));
    return listed ? albums : core::Json();
}

ServiceEnv::ServiceEnv() {
    cloud.route("DELETE", "/api/peers/unregister",
                [](const HttpServerRequest&) { return HttpServerResponse::json(200, "{}"); });
    ::setenv("VELMORA_CLOUD_API_BASE", cloud.base_url().c_str(), 1);
    // The hosted auth service is never reached by these tests.
    ::setenv("VELMORA_HOSTED_AUTH_BASE_URL", cloud.url("/auth").c_str(), 1);
}

ServiceEnv::~ServiceEnv() {
    ::unsetenv("VELMORA_CLOUD_API_BASE");
    ::unsetenv("VELMORA_HOSTED_AUTH_BASE_URL");
}

}  // namespace velmora::test
