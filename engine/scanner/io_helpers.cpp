#include "engine/scanner/io_helpers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <system_error>

#include "core/engine_event.hpp"
#include "core/runtime.hpp"
#include "core/time_format.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Closes a descriptor on every path out of a body.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

struct HelperThreads::Worker {
    std::jthread thread;
    // Under IoHelpers::Shared::m.
    bool in_task = false;
    bool exited = false;
    std::chrono::steady_clock::time_point since{};
    // The source the task's call counts against, if any.
    std::optional<std::string> source;
};

struct IoHelpers::Shared {
    struct Task {
        std::optional<std::string> source;
        std::function<void()> run;
    };
    std::string name;
    HelperLimits limits;
    std::mutex m;
    std::condition_variable cv;       // tasks queued, or stopping
    std::condition_variable exit_cv;  // a worker's call returned, or it exited
    std::deque<Task> tasks;
    std::vector<std::shared_ptr<HelperThreads::Worker>> workers;
    std::map<std::string, std::size_t> outstanding;
    // Threads free for a task: waiting for one, or past their task's call.
    std::size_t idle = 0;
    std::uint64_t started = 0;
    bool stopping = false;
};

namespace {

using Shared = IoHelpers::Shared;
using Worker = HelperThreads::Worker;

// The set and worker of the task this thread runs, for call_returned.
struct CurrentCall {
    Shared* shared = nullptr;
    Worker* worker = nullptr;
};
thread_local CurrentCall current_call;

void release_source_locked(Shared& s, const std::optional<std::string>& source) {
    if (!source) return;
    if (auto it = s.outstanding.find(*source); it != s.outstanding.end() && it->second > 0) --it->second;
}

// The worker's call returned: its source is released and the thread counts
// free again. Under s.m; once per task.
void mark_returned_locked(Shared& s, Worker& w) {
    if (!w.in_task) return;
    w.in_task = false;
    release_source_locked(s, w.source);
    w.source.reset();
    ++s.idle;
    s.exit_cv.notify_all();
}

void helper_threads_loop(Shared& s, Worker& w) {
    core::set_thread_name(s.name);
    std::unique_lock lk(s.m);
    for (;;) {
        if (!s.tasks.empty()) {
            auto task = std::move(s.tasks.front());
            s.tasks.pop_front();
            --s.idle;
            w.in_task = true;
            w.since = std::chrono::steady_clock::now();
            w.source = std::move(task.source);
            lk.unlock();
            current_call = {&s, &w};
            try {
                task.run();
            } catch (...) {
                // A task's failure is its own to report; the helper thread serves the next one.
            }
            task.run = nullptr;
            current_call = {};
            lk.lock();
            mark_returned_locked(s, w);
            continue;
        }
        if (s.stopping) break;
        const auto ready = [&] { return !s.tasks.empty() || s.stopping; };
        bool woke = true;
        if (s.limits.idle_exit)
            woke = s.cv.wait_for(lk, *s.limits.idle_exit, ready);
        else
            s.cv.wait(lk, ready);
        if (!woke) break;
    }
    --s.idle;
    w.exited = true;
    s.exit_cv.notify_all();
}

std::optional<std::string> submit_to(const std::shared_ptr<Shared>& s, std::optional<std::string> source,
                                     std::function<void()> task) {
    std::vector<std::shared_ptr<Worker>> ended;
    std::optional<std::string> refused;
    bool wake = false;
    {
        std::lock_guard lk(s->m);
        if (s->stopping) return std::string(kFailedToSpawnThread);
        // Threads that ended idle are joined here, outside the lock.
        std::erase_if(s->workers, [&](const std::shared_ptr<Worker>& w) {
            if (!w->exited) return false;
            ended.push_back(w);
            return true;
        });
        std::size_t* count = source ? &s->outstanding[*source] : nullptr;
        if (count && *count >= s->limits.max_outstanding_per_source) {
            refused = fmt::format("{} probes of this source are still blocked; not starting another", *count);
        } else {
            s->tasks.push_back({std::move(source), std::move(task)});
            if (s->idle >= s->tasks.size()) {
                wake = true;
            } else {
                try {
                    auto w = std::make_shared<Worker>();
                    // The thread keeps the state it runs on alive.
                    w->thread = std::jthread([s, w] { helper_threads_loop(*s, *w); });
                    s->workers.push_back(std::move(w));
                    ++s->idle;
                    ++s->started;
                } catch (const std::system_error&) {
                    s->tasks.pop_back();
                    refused = kFailedToSpawnThread;
                }
            }
            if (count && !refused) ++*count;
        }
    }
    // Woken after the lock is let go, so that the helper does not wake only
    // to wait for it.
    if (wake) s->cv.notify_one();
    for (auto& w : ended) w->thread.join();
    return refused;
}

}  // namespace

void detail::call_returned() noexcept {
    auto [s, w] = current_call;
    if (!s) return;
    std::lock_guard lk(s->m);
    mark_returned_locked(*s, *w);
}

IoHelpers::IoHelpers(const HelperThreads& set) : shared_(set.shared_) {}

bool IoHelpers::submit(std::function<void()> task) const {
    return !submit_to(shared_, std::nullopt, std::move(task));
}

std::optional<std::string> IoHelpers::submit_for(const std::string& source,
                                                 std::function<void()> task) const {
    return submit_to(shared_, source, std::move(task));
}

HelperThreads::HelperThreads(std::string name, HelperLimits limits)
    : shared_(std::make_shared<IoHelpers::Shared>()) {
    shared_->name = std::move(name);
    shared_->limits = limits;
}

HelperThreads::HelperThreads(std::string name, IoTimeout hung_after, std::optional<IoTimeout> idle_exit)
    : HelperThreads(std::move(name), HelperLimits{.hung_after = hung_after, .idle_exit = idle_exit}) {}

bool HelperThreads::submit(std::function<void()> task) const {
    return !submit_to(shared_, std::nullopt, std::move(task));
}

std::size_t HelperThreads::outstanding(const std::string& source) const {
    std::lock_guard lk(shared_->m);
    auto it = shared_->outstanding.find(source);
    return it == shared_->outstanding.end() ? 0 : it->second;
}

std::uint64_t HelperThreads::threads_started() const {
    std::lock_guard lk(shared_->m);
    return shared_->started;
}

void HelperThreads::stop() {
    auto& s = *shared_;
    std::unique_lock lk(s.m);
    s.stopping = true;
    // Dropped outside the lock: a dropped task tells its caller.
    auto dropped = std::move(s.tasks);
    s.tasks.clear();
    for (const auto& t : dropped) release_source_locked(s, t.source);
    auto workers = std::move(s.workers);
    s.workers.clear();
    s.cv.notify_all();
    lk.unlock();
    dropped.clear();
    lk.lock();
    for (auto& w : workers) {
        for (;;) {
            if (w->exited) break;
            if (!w->in_task || !s.limits.hung_after) {
                s.exit_cv.wait(lk);
                continue;
            }
            const auto give_up = w->since + *s.limits.hung_after;
            if (std::chrono::steady_clock::now() >= give_up) break;
            s.exit_cv.wait_until(lk, give_up);
        }
        if (w->exited) {
            lk.unlock();
            w->thread.join();
            lk.lock();
            continue;
        }
        VEVENT_WARN("velmora_local::scanner", "walk helper still blocked in one call — left behind",
                    {{"thread", s.name},
                     {"blocked_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                         std::chrono::steady_clock::now() - w->since)
                                                         .count())}});
        w->thread.detach();
    }
}

HelperThreads::~HelperThreads() {
    stop();
}

std::string timed_out_text(IoTimeout timeout) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return fmt::format("timed out after {}s", secs);
}

const char* io_errno_code(int err) noexcept {
    switch (err) {
        case EACCES:
        case EPERM:
            return kIoPermissionDeniedCode;
        case ETIMEDOUT:
            return kIoTimedOutCode;
        default:
            return kIoUnreadableCode;
    }
}

std::string DirIdentity::debug() const {
    if (auto* i = std::get_if<Inode>(&value))
        return fmt::format("Inode {{ dev: {}, ino: {} }}", i->dev, i->ino);
    return fmt::format("Path(\"{}\")", std::get<Path>(value).key);
}

std::size_t DirIdentityHash::operator()(const DirIdentity& id) const noexcept {
    if (auto* i = std::get_if<DirIdentity::Inode>(&id.value))
        return std::hash<std::uint64_t>{}(i->dev * 0x9E3779B97F4A7C15ull ^ i->ino);
    return std::hash<std::string>{}(std::get<DirIdentity::Path>(id.value).key) ^ 0x5bd1e995u;
}

std::string file_time_text(std::int64_t sec, std::int64_t nsec) {
    return core::format_rfc3339_exact(sec, nsec);
}

namespace {

core::Error errno_error(std::string_view what, const std::string& label, int err) {
    return core::Error(fmt::format("{} for {}: {}", what, label, errno_text(err)), io_errno_code(err));
}

}  // namespace

CodedIoResult<std::vector<std::string>> read_dir_body(const fs::path& dir, const std::string& label) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(errno_error("read_dir failed", label, errno));
    std::vector<std::string> out;
    std::string base = dir.native();
    if (base.empty() || base.back() != '/') base.push_back('/');
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            int err = errno;
            ::closedir(d);
            if (err != 0) return std::unexpected(errno_error("read_dir entry failed", label, err));
            // In name order: a folder's first file is then usually its first
            // track, the one the artwork passes look at after the scan, so the
            // walk's picture probe answers for it and the file is not read again.
            std::sort(out.begin(), out.end());
            return out;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.push_back(base + std::string(name));
    }
}

CodedIoResult<EntryMetadata> entry_metadata_body(const fs::path& p, const std::string& label) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_error("metadata failed", label, errno));
    EntryMetadata m;
    m.is_dir = S_ISDIR(st.st_mode);
    m.is_symlink = S_ISLNK(st.st_mode);
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtime_sec = st.st_mtim.tv_sec;
    m.mtime_nsec = st.st_mtim.tv_nsec;
    m.identity =
        DirIdentity::Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return m;
}

CodedIoResult<DirIdentity::Inode> dir_identity_body(const fs::path& dir, const std::string& label) {
    // O_PATH: no read access needed, works on directories we may not list.
    Fd fd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0) return std::unexpected(errno_error("file identity failed", label, errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::unexpected(errno_error("file identity failed", label, errno));
    return DirIdentity::Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

DirIdentity read_dir_identity(const IoHelpers& helpers, const fs::path& dir, IoTimeout timeout) {
    auto io = db::normalize_native_path(dir);
    auto label = db::display_path(dir);
    auto r = run_on_helpers<DirIdentity::Inode>(
        helpers, [io, label] { return uncoded(dir_identity_body(io, label)); }, timeout);
    if (r) return DirIdentity{*r};
    return DirIdentity{DirIdentity::Path{db::path_key_for(dir.native())}};
}

IoResult<EntryMetadata> walk_io_entry_metadata(const IoHelpers& io, const fs::path& p,
                                               const std::string& label, IoTimeout timeout) {
    return run_on_helpers<EntryMetadata>(
        io, [p, label] { return uncoded(entry_metadata_body(p, label)); }, timeout);
}

IoResult<std::uint64_t> run_io_probe_with_timeout(const IoHelpers& io, const fs::path& p,
                                                  const std::string& label, IoTimeout timeout) {
    return run_on_helpers<std::uint64_t>(
        io,
        [p, label]() -> IoResult<std::uint64_t> {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0)
                return std::unexpected(fmt::format("metadata failed for {}: {}", label, errno_text(errno)));
            return static_cast<std::uint64_t>(st.st_size);
        },
        timeout);
}

bool path_vanished(const IoHelpers& helpers, const fs::path& p, IoTimeout timeout) {
    auto io = db::normalize_native_path(p);
    auto r = run_on_helpers<bool>(
        helpers,
        [io]() -> IoResult<bool> {
            struct stat st {};
            if (::lstat(io.c_str(), &st) == 0) return false;
            return errno == ENOENT || errno == ENOTDIR;
        },
        timeout);
    return r && *r;
}

IoResult<std::uint64_t> probe_walk_entry(const IoHelpers& io, const fs::path& p, IoTimeout timeout) {
    return run_io_probe_with_timeout(io, db::normalize_native_path(p), db::display_path(p), timeout);
}

IoResult<std::vector<std::uint8_t>> read_file_bytes(const IoHelpers& helpers, const fs::path& p,
                                                    IoTimeout timeout) {
    auto io = db::normalize_native_path(p);
    return run_on_helpers<std::vector<std::uint8_t>>(
        helpers,
        [io]() -> IoResult<std::vector<std::uint8_t>> {
            Fd fd{::open(io.c_str(), O_RDONLY | O_CLOEXEC)};
            if (fd.fd < 0) return std::unexpected(fmt::format("read failed: {}", errno_text(errno)));
            std::vector<std::uint8_t> out;
            std::uint8_t buf[1 << 16];
            for (;;) {
                ssize_t n = ::read(fd.fd, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(fmt::format("read failed: {}", errno_text(errno)));
                }
                if (n == 0) return out;
                out.insert(out.end(), buf, buf + n);
            }
        },
        timeout);
}

CodedIoResult<core::Digest32> hash_io_file(const IoHelpers& helpers, const fs::path& p, IoTimeout timeout) {
    auto io = db::normalize_native_path(p);
    return run_on_helpers_coded<core::Digest32>(
        helpers,
        [io]() -> IoResult<core::Digest32> {
            auto r = core::blake3_file(io);
            if (!r) return std::unexpected(r.error().text());
            return *r;
        },
        timeout);
}

}  // namespace velmora::engine::scanner
