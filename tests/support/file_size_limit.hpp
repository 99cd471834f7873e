#pragma once
// A write that fails the way a full disk fails it, without privileges: the
// process's file-size limit (RLIMIT_FSIZE) set while held, and SIGXFSZ
// ignored, so a write past the limit comes back short, then with EFBIG,
// instead of ending the process. Both are restored when it goes. The limit
// is the process's: every thread's writes meet it meanwhile.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace velmora::test {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*saved_signal_)(int) = SIG_DFL;
};

}  // namespace velmora::test
