#pragma once
// The background service as a process of the test's own environment: start
// it, read its log, talk to its request socket, wait for its end.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::test {

// The shared text log of the test environment's programs.
std::filesystem::path service_log_path();

// One request over a Unix socket: the reply's bytes, or none when the
// server closed without answering (or refused the connection).
std::optional<std::string> ask_socket(const std::filesystem::path& endpoint, const std::string& bytes);
// The service's request socket in the current environment.
std::filesystem::path service_socket_path();

// Where and how the built service runs when not as the test itself would.
struct ServiceLaunch {
    std::string netns;                 // a namespace `ip netns` made; empty: the test's own
    std::optional<rlim_t> open_files;  // its soft descriptor limit; none: the test's
};

class ServiceProcess {
  public:
    // `program`: another copy of the service to run (the built one when empty).
    explicit ServiceProcess(std::vector<std::string> extra_args = {}, std::filesystem::path program = {});
    explicit ServiceProcess(const ServiceLaunch& launch);
    ~ServiceProcess();  // kills a process still running
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Waits for its exit: the exit status (128 + signal when killed).
    int wait_exit(std::chrono::seconds bound = std::chrono::seconds(120));
    bool exited() const noexcept { return !running_; }
    // Waits until its log shows `text` in a line of this process.
    bool log_shows(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(120)) const;
    // This process's log lines.
    std::string own_log() const;
    // The port of "[Service] proxy ready on port N", 0 while not logged.
    unsigned proxy_port() const;
    void kill_hard();

  private:
    pid_t pid_ = -1;
    bool running_ = false;
    int status_ = -1;
};

// Waits (bounded) until the local API on `port`, asked with the token in
// `token_file`, lists `count` albums: the answer, or null with the last
// status and body (or error) in `last`.
core::Json wait_listed_albums(unsigned port, const std::filesystem::path& token_file, std::size_t count,
                              std::string& last);

// A test environment whose cloud is a local stand-in that takes the
// service's peer removal at shutdown.
struct ServiceEnv {
    TempEnv env;
    HttpServer cloud;
    ServiceEnv();
    ~ServiceEnv();
};

}  // namespace velmora::test
