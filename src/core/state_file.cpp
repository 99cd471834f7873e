/*
 * Replaces files as a whole: the payload goes to a temporary file in the target's folder, is
 * synced, and is then renamed over the target, so a reader sees the old content or the new, not a
 * mixture. The JSON writers dump their value and go through the same path. Temporary names carry
 * the writer's pid, which lets the cleanup tell a dead process's leftovers from a write in
 * progress. Reading keeps "no such file" apart from a failure, and text that does not parse is
 * moved to a .bak name.
 */
#include "core/state_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace velmora::core {

namespace fs = std::filesystem;

namespace {

#ifdef VELMORA_TESTING_BUILD
std::atomic<StateFileHook> g_hook_before_rename{nullptr};
#endif
// Shared by all threads; together with the pid it gives each write in this process its own
// temporary name, even for the same target.
std::atomic<unsigned> g_temp_counter{0};

std::string os_error(std::string_view what, const fs::path& path, int err) {
    return fmt::format("{} {}: {} (os error {})", what, path.string(), std::system_category().message(err),
                       err);
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
    int fd = -1;
    fs::path path;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// An empty folder means the target has no parent part, so nothing is created or protected. With
// private_folder, a folder that already existed is set to 0700 as well.
Status ensure_folder(const fs::path& folder, bool private_folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        // Another process may create the folder at the same moment, so an error counts only if no
        // folder is there afterwards.
        if (ec && !fs::is_directory(folder)) return fail(os_error("cannot create", folder, ec.value()));
    }
    if (private_folder && ::chmod(folder.c_str(), 0700) != 0)
        return fail(os_error("cannot protect", folder, errno));
    return {};
}

Status sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("cannot open", folder, errno));
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself is done.
    if (rc != 0 && err != EINVAL && err != EROFS) return fail(os_error("cannot sync", folder, err));
    return {};
}

fs::path bak_path(const fs::path& target) {
    fs::path p = target;
    p += ".bak";
    return p;
}

// Moves an existing target that cannot be read as JSON aside, replacing an
// older .bak, so a rewrite never destroys the only copy of the bad data.
void keep_unreadable_aside(const fs::path& target) {
    auto text = read_file_text(target);
    if (text && !*text) return;  // no target
    if (text && parse_json(**text)) return;
    std::error_code ec;
    fs::rename(target, bak_path(target), ec);
}

// The temporary file sits beside the target because rename cannot cross file systems. The name's
// shape must stay in step with temp_file_pid, or leftovers are no longer recognised.
fs::path temp_path_for(const fs::path& target) {
    return target.parent_path() /
           fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(), g_temp_counter.fetch_add(1));
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Dashes must stand at exactly these four positions and hex digits at all others. The cast
        // matters because isxdigit is undefined for negative char values.
        if (dash != (s[i] == '-') || (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))))
            return false;
    }
    return true;
}

// The writer's pid in a temporary name: ".<name>.tmp.<pid>.<n>" as
// temp_path_for makes them, or "<name>.tmp.<pid>" and
// "<name>.tmp.<pid>.<uuid>" as the state writers before it left them.
std::optional<pid_t> temp_file_pid(std::string_view name) {
    const bool ours = name.starts_with('.');
    // For ".state.json.tmp.4321.7" the marker is found at 11, the rest is "4321.7", the pid "4321"
    // and the tail "7".
    const std::size_t at = name.find(".tmp.", 1);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(at + 5);
    const std::size_t dot = rest.find('.');
    const std::string_view pid = rest.substr(0, dot);
    const std::string_view tail = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // Nine digits at most keep the value within a 32-bit pid_t and stol from throwing.
    if (!all_digits(pid) || pid.size() > 9) return std::nullopt;
    const bool fits = ours ? all_digits(tail) : (dot == std::string_view::npos || is_uuid(tail));
    if (!fits) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

bool process_runs(pid_t pid) noexcept {
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
    // belongs to another user.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

// Returns how many files were deleted. Files of running processes stay, this one's included; if a
// dead writer's pid has been reused, its file stays until a later call.
std::size_t remove_stale_temp_files(const fs::path& folder) noexcept {
    std::size_t removed = 0;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto pid = temp_file_pid(it->path().filename().string());
            if (!pid || process_runs(*pid) || !it->is_regular_file(ec)) continue;
            if (::unlink(it->path().c_str()) == 0) ++removed;
        }
    } catch (...) {
        // Best effort at start: a folder that cannot be read keeps its files.
    }
    return removed;
}

#ifdef VELMORA_TESTING_BUILD
void set_state_file_hook_before_rename(StateFileHook hook) noexcept {
    g_hook_before_rename.store(hook);
}
#endif

Status write_file_atomic(const fs::path& target, std::string_view payload, const StateFileOptions& opts) {
    if (opts.refuse_empty && payload.empty()) return fail("state file payload is empty");
    if (opts.validate_json && !parse_json(payload)) return fail("state file payload is not valid JSON");

    const fs::path folder = target.parent_path();
    if (auto st = ensure_folder(folder, opts.private_file); !st) return st;
    if (opts.validate_json) keep_unreadable_aside(target);

    TempFile tmp;
    tmp.path = temp_path_for(target);
    const mode_t mode = opts.private_file ? 0600 : 0644;
    // O_EXCL makes the open fail rather than write into a file that already has this name.
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (tmp.fd < 0) {
        int err = errno;
        // Nothing was created by this call, so the destructor must not unlink whatever holds that
        // name.
        tmp.path.clear();
        return fail(os_error("cannot create", target, err));
    }
    if (opts.private_file && ::fchmod(tmp.fd, 0600) != 0)
        return fail(os_error("cannot protect", target, errno));

    const char* p = payload.data();
    std::size_t left = payload.size();
    while (left > 0) {
        ssize_t n = ::write(tmp.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("cannot write", target, errno));
        }
        // write may accept fewer bytes than asked, so the loop continues from where it stopped.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(tmp.fd) != 0) return fail(os_error("cannot sync", target, errno));
    if (::close(tmp.fd) != 0) {
        // The descriptor is given up even when close fails; a second close in the destructor could
        // hit a number another thread has since been given.
        tmp.fd = -1;
        return fail(os_error("cannot write", target, errno));
    }
    tmp.fd = -1;

#ifdef VELMORA_TESTING_BUILD
    if (auto hook = g_hook_before_rename.load()) hook(tmp.path);
#endif

    if (::rename(tmp.path.c_str(), target.c_str()) != 0)
        return fail(os_error("cannot replace", target, errno), std::string(kStateFileReplaceFailed));
    // The temporary name is gone now, so there is nothing to unlink. An error from the folder sync
    // below is returned although the target already has the new content.
    tmp.keep = true;
    return sync_folder(folder);
}

Status write_json_file(const fs::path& target, const Json& value, const StateFileOptions& opts) {
    return write_file_atomic(target, dump_pretty(value), opts);
}

Status write_json_file(const fs::path& target, const OrderedJson& value, const StateFileOptions& opts) {
    return write_file_atomic(target, dump_pretty(value), opts);
}

// Three outcomes: an error, an empty optional when the file does not exist, or the text, which is
// an empty string for an empty file.
Result<std::optional<std::string>> read_file_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(os_error("cannot open", path, errno));
    }
    std::string out;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_error("cannot read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

// Text that does not parse is renamed to .bak and reported like a missing file; the caller gets an
// error only if reading or that rename fails.
Result<std::optional<Json>> read_json_file(const fs::path& path) {
    auto text = read_file_text(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Json>{};
    auto parsed = parse_json(**text);
    if (parsed) return std::optional<Json>(std::move(*parsed));
    std::error_code ec;
    fs::rename(path, bak_path(path), ec);
    if (ec) return fail(os_error("cannot move aside", path, ec.value()));
    return std::optional<Json>{};
}

}  // namespace velmora::core
