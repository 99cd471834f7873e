#pragma once
// Stand-ins for the background service: a real process running an
// executable named velmora-service (a copy of sleep) recorded in
// service.lock, and its request socket answering one line per connection.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::auth::test {

class FakeServiceProcess {
  public:
    // Starts the copy under `dir` and writes its id to <support>/service.lock.
    explicit FakeServiceProcess(const std::filesystem::path& dir);
    ~FakeServiceProcess();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

class FakeServiceSocket {
  public:
    using Handler = std::function<std::string(const std::string& line)>;
    FakeServiceSocket(std::filesystem::path path, Handler handler);
    ~FakeServiceSocket();
    void stop();
    std::vector<std::string> requests() const;

  private:
    std::filesystem::path path_;
    Handler handler_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace velmora::auth::test
