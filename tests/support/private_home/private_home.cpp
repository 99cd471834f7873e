// Linked into every test executable: the process runs with a HOME, XDG
// folders and a runtime folder of its own, removed when it exits. Whatever a
// test logs or writes to support files without a TempEnv of its own (the
// text log, the diagnostic log, exit records, the web view's data and cache)
// thus never lands in the account's real home, where a developer who also
// uses Velmora would find it in "Save Logs to Desktop".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {
namespace fs = std::filesystem;

// Set for the process's children: a child of a test (a "Child" suite of the
// same binary, a program a test starts) keeps the folders its parent chose.
constexpr const char* kMarker = "VELMORA_TEST_PRIVATE_HOME";

class PrivateHome {
  public:
    PrivateHome() {
        if (std::getenv(kMarker)) return;
        std::string pattern = (fs::temp_directory_path() / "velmora-test-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();  // nowhere safe to run
        root_ = pattern;
        for (auto sub : {"home", "data", "config", "cache", "state", "runtime"})
            fs::create_directories(root_ / sub);
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        // A support folder the account named for its own use is not the tests'.
        ::unsetenv("VELMORA_SUPPORT_DIR");
        ::setenv(kMarker, root_.c_str(), 1);
        owner_ = ::getpid();
    }
    ~PrivateHome() {
        // A forked child that exits runs this too: only the process that made it removes it.
        if (root_.empty() || ::getpid() != owner_) return;
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

  private:
    fs::path root_;
    pid_t owner_ = -1;
};

// Before any other static object of the test reads the environment.
__attribute__((init_priority(101))) PrivateHome private_home;

}  // namespace
