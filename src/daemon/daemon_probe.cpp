/*
 * Finds the service executable that ships with the program, asks an executable for its version and
 * puts a copy in place with retries. The version probe spawns the program with its output on
 * pipes, drains both under a deadline, then looks for a version token in stdout first and stderr
 * second; failures along the way collapse to "0.0.0", so callers get a string rather than an
 * error. The copy goes through a temporary file beside the target that is synced before it is
 * renamed. The functions share no state, but they block on child processes, disk and sleeps.
 */
#include "daemon/daemon_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/log.hpp"
#include "daemon/service_files.hpp"
#include "platform/process/spawn_actions.hpp"

extern char** environ;

namespace velmora::daemon {
namespace fs = std::filesystem;

// Folders are tried in the order given, and a folder that is missing or can't be listed is passed
// over. Within a folder the winner is whichever match the directory iterator yields first, an
// order the standard leaves unspecified, so several matching files are not ranked by version or
// date.
std::optional<fs::path> find_shipped_service_binary(const fs::path& folder) {
    for (const fs::path& dir : shipped_service_folders(folder)) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        // The error_code overloads keep a listing error from throwing: a failed open or increment
        // sets ec, which ends this folder's walk and moves on to the next one.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The prefix is 16 characters long, so shorter names are rejected before the
            // comparison.
            if (name.size() < 16 || !name.starts_with("velmora-service-")) continue;
            std::error_code fec;
            if (!fs::is_regular_file(it->path(), fec)) continue;
            auto size = fs::file_size(it->path(), fec);
            if (!fec && size > kServiceBinaryMinBytes) return it->path();
        }
    }
    return std::nullopt;
}

namespace {

struct Captured {
    std::string out, err;
};

// Runs `exe --version`, collecting both streams until they close. A child
// still running at the limit is killed and reaped: error "timed out", code
// timeout.
core::Result<Captured> run_version(const fs::path& exe, std::chrono::milliseconds limit) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors from leaking into children that other threads may
    // spawn at the same moment; a leaked write end would hold the pipe open and delay end of file.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::fail(std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return core::fail(std::strerror(errno));
    }
    platform::SpawnActions child_fds;
    child_fds.give(out_pipe[1], 1).give(err_pipe[1], 2).null_input();
    std::string path = exe.string();
    char arg1[] = "--version";
    char* argv[] = {path.data(), arg1, nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), child_fds.only_up_to(), nullptr, argv, environ);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number instead of setting errno, hence rc here. The parent's
    // write ends are closed before this test because both outcomes need that: as long as the
    // parent held them, the reads below would never see end of file.
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return core::fail(std::strerror(rc));
    }
    Captured c;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    // Both pipes are drained together. Reading one to its end first could deadlock with a child
    // blocked on writing to the other once that pipe is full.
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so 0.4 ms left counts as 0 and ends the wait. It also keeps a
        // negative timeout, which would mean waiting without limit, from reaching poll.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // The cap keeps the value within int for very long limits. Reaching it is no timeout: poll
        // returns 0, no revents are set, and the loop works out the remaining time again.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed stream has fd -1, which poll ignores. POLLHUP and POLLERR must lead to a
            // read as well, since a hang-up may arrive without POLLIN and the read is what reports
            // the end of the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? c.out : c.err).append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // The kill has to come before waitpid, which would otherwise block on a child that is still
    // running. The exit status is collected to reap the child but not examined, so output from a
    // program that exits with an error still counts.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return core::fail("timed out", "timeout");
    return c;
}

// First whitespace-separated token containing '.', with leading 'v's and
// then 'V's removed.
std::optional<std::string> version_token(const std::string& text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const int32_t len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c negative for an ill-formed sequence,
        // which is then treated as part of a token, not as a space.
        U8_NEXT(p, i, len, c);
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        int32_t end = i;
        while (end < len) {
            // The scan looks ahead with j and advances end only after a non-space, so the token
            // excludes the space that ended it.
            int32_t j = end;
            U8_NEXT(p, j, len, c);
            if (c >= 0 && u_isUWhiteSpace(c)) break;
            end = j;
        }
        std::string_view tok(text.data() + start, static_cast<std::size_t>(end - start));
        i = end;
        if (tok.find('.') == std::string_view::npos) continue;
        while (tok.starts_with('v')) tok.remove_prefix(1);
        while (tok.starts_with('V')) tok.remove_prefix(1);
        if (!tok.empty() && tok != "0.0.0") return std::string(tok);
        return std::nullopt;
    }
    return std::nullopt;
}

// Invalid UTF-8 replaced with U+FFFD.
std::string lossy_utf8(const std::string& s) {
    std::string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

}  // namespace

// A result of "0.0.0" covers a missing file, a failed spawn, a timeout and output without a usable
// version; callers can't tell these apart except through the log.
std::string probe_service_version(const fs::path& exe, const DaemonProbeTimings& t) {
    std::error_code ec;
    if (!fs::exists(exe, ec) || ec) return "0.0.0";
    auto r = run_version(exe, t.version_timeout);
    // This depends on the exact code string that run_version attaches to its timeout error.
    if (!r && r.error().code == "timeout") {
        VLOG_WARN(kDaemonManagerTarget, "[daemon_manager] --version timed out — treating as outdated");
        return "0.0.0";
    }
    if (!r) {
        VLOG_WARN(kDaemonManagerTarget, "[daemon_manager] --version exec failed: {}", r.error().text());
        return "0.0.0";
    }
    // The streams are searched separately, so a version on stdout wins over one on stderr.
    if (auto v = version_token(lossy_utf8(r->out))) return *v;
    if (auto v = version_token(lossy_utf8(r->err))) return *v;
    return "0.0.0";
}

namespace {
// The sync makes the contents durable before the caller renames the file; otherwise a crash could
// leave the new name pointing at data that was not yet written.
core::Status copy_synced(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return core::fail(ec.message());
    int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(std::strerror(errno));
    int rc = ::fsync(fd);
    // errno is saved at once because close may overwrite it.
    int err = errno;
    ::close(fd);
    if (rc != 0) return core::fail(std::strerror(err));
    return {};
}
}  // namespace

// A failed rename repeats the copy as well, not just the rename. With max_attempts 3 and the
// default step the waits are 250 ms and 500 ms; the third failure returns without sleeping.
core::Status copy_service_binary_with_retries(const fs::path& source, const fs::path& target,
                                              unsigned max_attempts, const DaemonProbeTimings& t) {
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return core::fail("create service dir: " + ec.message());
    }
    // The temporary file shares the target's folder, so the rename stays within one directory and
    // replaces the target in a single step.
    fs::path tmp = target;
    tmp.replace_extension("updating");
    // Clears a leftover from an earlier run. The result is ignored, because the copy overwrites an
    // existing file and reports its own errors.
    fs::remove(tmp, ec);
    for (unsigned n = 1; n <= max_attempts; ++n) {
        auto copied = copy_synced(source, tmp);
        if (!copied) {
            if (n == max_attempts) return core::fail("copy: " + copied.error().text());
            VLOG_WARN(kDaemonManagerTarget, "[daemon_manager] copy attempt {}/{} failed: {}", n, max_attempts,
                      copied.error().text());
            std::this_thread::sleep_for(t.copy_backoff_step * n);
            continue;
        }
        fs::rename(tmp, target, ec);
        if (!ec) return {};
        if (n == max_attempts) return core::fail("rename after copy: " + ec.message());
        VLOG_WARN(kDaemonManagerTarget, "[daemon_manager] rename attempt {}/{} failed: {}", n, max_attempts,
                  ec.message());
        std::this_thread::sleep_for(t.copy_backoff_step * n);
    }
    // Reached when max_attempts is 0, since otherwise the last attempt returns from inside the
    // loop.
    return core::fail("copy exhausted retries");
}

}  // namespace velmora::daemon
