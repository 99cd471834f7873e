#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text.hpp"

namespace velmora::core {
namespace fs = std::filesystem;

namespace {
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

fs::path home_dir() {
    if (const char* h = env("HOME")) return fs::path(h);
    std::error_code ec;
    return fs::current_path(ec);
}

fs::path xdg_data_home() {
    if (const char* x = env("XDG_DATA_HOME")) return fs::path(x);
    return home_dir() / ".local" / "share";
}
}  // namespace

fs::path support_dir() {
    // The override is the folder itself; blanks around it are a typing slip.
    if (const char* s = env("VELMORA_SUPPORT_DIR"))
        if (auto t = trim_unicode(s); !t.empty()) return fs::path(std::string(t));
    return xdg_data_home() / "Velmora";
}

fs::path roaming_data_dir() {
    return xdg_data_home() / "Velmora";
}

fs::path logs_dir() {
    return roaming_data_dir() / "logs";
}

fs::path state_dir() {
    return home_dir() / ".velmora";
}

namespace {
// Made 0700 when missing; true when `dir` itself (no link followed) is a
// folder of this user's that no one else may enter (tightened when it is ours).
bool private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    // The mode is checked again on the open descriptor.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = false;
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
            ok = ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
        }
        ::close(fd);
    }
    return ok;
}
}  // namespace

Result<fs::path> runtime_dir() {
    if (const char* r = env("XDG_RUNTIME_DIR")) {
        const auto dir = fs::path(r) / "velmora";
        if (!private_folder(dir))
            return fail("runtime folder " + dir.string() + " is not a private folder of this user");
        return dir;
    }
    // Anyone may create a name in the shared temporary folder first; then
    // the folder in the user's own home serves (both programs choose alike).
    const auto shared = fs::temp_directory_path() / ("velmora-" + std::to_string(::getuid()));
    if (private_folder(shared)) return shared;
    const auto own = state_dir() / "run";
    if (!private_folder(own))
        return fail("runtime folder " + own.string() + " is not a private folder of this user");
    return own;
}

// Once the file was replaced (an upgrade) or removed, its path still, without
// the " (deleted)" the kernel adds: a relaunch starts what is there now.
fs::path current_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = p.string();
    struct stat st {};
    if (text.ends_with(kDeleted) && ::lstat(text.c_str(), &st) != 0) {
        text.resize(text.size() - kDeleted.size());
        return text;
    }
    return p;
}

}  // namespace velmora::core
