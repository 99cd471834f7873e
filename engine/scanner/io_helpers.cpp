#include "engine/scanner/io_helpers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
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

namespace detail {

namespace {

struct HelperPool {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
};

HelperPool& pool() {
    static auto* p = new HelperPool;  // outlives detached helpers at exit
    return *p;
}

void helper_loop() {
    core::set_thread_name("io-helper");
    auto& p = pool();
    std::unique_lock lk(p.m);
    for (;;) {
        if (!p.tasks.empty()) {
            auto task = std::move(p.tasks.front());
            p.tasks.pop_front();
            lk.unlock();
            task();
            task = nullptr;
            lk.lock();
            continue;
        }
        ++p.idle;
        bool got = p.cv.wait_for(lk, std::chrono::seconds(10), [&] { return !p.tasks.empty(); });
        --p.idle;
        if (!got) return;
    }
}

}  // namespace

bool start_helper(std::function<void()> task) {
    auto& p = pool();
    std::lock_guard lk(p.m);
    p.tasks.push_back(std::move(task));
    if (p.idle >= p.tasks.size()) {
        p.cv.notify_one();
        return true;
    }
    try {
        std::thread(helper_loop).detach();
    } catch (const std::system_error&) {
        p.tasks.pop_back();
        return false;
    }
    return true;
}

}  // namespace detail

struct HelperThreads::Shared {
    std::mutex m;
    std::condition_variable cv;       // tasks queued, or stopping
    std::condition_variable exit_cv;  // a worker finished a task or exited
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
    bool stopping = false;
};

struct HelperThreads::Worker {
    std::jthread thread;
    // Under Shared::m.
    bool in_task = false;
    bool exited = false;
    std::chrono::steady_clock::time_point since{};
};

namespace {

void helper_threads_loop(const std::shared_ptr<HelperThreads::Shared>& s,
                         const std::shared_ptr<HelperThreads::Worker>& w, const std::string& name) {
    core::set_thread_name(name);
    std::unique_lock lk(s->m);
    for (;;) {
        if (!s->tasks.empty()) {
            auto task = std::move(s->tasks.front());
            s->tasks.pop_front();
            w->in_task = true;
            w->since = std::chrono::steady_clock::now();
            lk.unlock();
            try {
                task();
            } catch (...) {
            }
            task = nullptr;
            lk.lock();
            w->in_task = false;
            s->exit_cv.notify_all();
            continue;
        }
        if (s->stopping) break;
        ++s->idle;
        s->cv.wait(lk, [&] { return !s->tasks.empty() || s->stopping; });
        --s->idle;
    }
    w->exited = true;
    s->exit_cv.notify_all();
}

}  // namespace

HelperThreads::HelperThreads(std::string name, IoTimeout hung_after)
    : name_(std::move(name)), hung_after_(hung_after), shared_(std::make_shared<Shared>()) {}

bool HelperThreads::submit(std::function<void()> task) {
    std::lock_guard lk(shared_->m);
    shared_->tasks.push_back(std::move(task));
    if (shared_->idle >= shared_->tasks.size()) {
        shared_->cv.notify_one();
        return true;
    }
    try {
        auto w = std::make_shared<Worker>();
        w->thread = std::jthread([s = shared_, w, name = name_] { helper_threads_loop(s, w, name); });
        workers_.push_back(std::move(w));
    } catch (const std::system_error&) {
        shared_->tasks.pop_back();
        return false;
    }
    return true;
}

HelperThreads::~HelperThreads() {
    std::unique_lock lk(shared_->m);
    shared_->stopping = true;
    shared_->tasks.clear();
    shared_->cv.notify_all();
    for (auto& w : workers_) {
        for (;;) {
            if (w->exited) break;
            if (!w->in_task) {
                shared_->exit_cv.wait(lk);
                continue;
            }
            const auto give_up = w->since + hung_after_;
            if (std::chrono::steady_clock::now() >= give_up) break;
            shared_->exit_cv.wait_until(lk, give_up);
        }
        if (w->exited) {
            lk.unlock();
            w->thread.join();
            lk.lock();
            continue;
        }
        VEVENT_WARN("velmora_local::scanner", "walk helper still blocked in one call — left behind",
                    {{"thread", name_},
                     {"blocked_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                         std::chrono::steady_clock::now() - w->since)
                                                         .count())}});
        w->thread.detach();
    }
}

std::string timed_out_text(IoTimeout timeout) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return fmt::format("timed out after {}s", secs);
}

bool is_timeout_text(std::string_view text) noexcept {
    constexpr std::string_view kPrefix = "timed out after ";
    return text.size() >= kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix;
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

IoResult<std::vector<std::string>> read_dir_body(const fs::path& dir, const std::string& label) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(fmt::format("read_dir failed for {}: {}", label, errno_text(errno)));
    std::vector<std::string> out;
    std::string base = dir.native();
    if (base.empty() || base.back() != '/') base.push_back('/');
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            int err = errno;
            ::closedir(d);
            if (err != 0)
                return std::unexpected(
                    fmt::format("read_dir entry failed for {}: {}", label, errno_text(err)));
            return out;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.push_back(base + std::string(name));
    }
}

IoResult<EntryMetadata> entry_metadata_body(const fs::path& p, const std::string& label) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::unexpected(fmt::format("metadata failed for {}: {}", label, errno_text(errno)));
    EntryMetadata m;
    m.is_dir = S_ISDIR(st.st_mode);
    m.is_symlink = S_ISLNK(st.st_mode);
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtime_sec = st.st_mtim.tv_sec;
    m.mtime_nsec = st.st_mtim.tv_nsec;
    m.identity = DirIdentity::Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return m;
}

IoResult<DirIdentity::Inode> dir_identity_body(const fs::path& dir, const std::string& label) {
    // O_PATH: no read access needed, works on directories we may not list.
    Fd fd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0)
        return std::unexpected(fmt::format("file identity failed for {}: {}", label, errno_text(errno)));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        return std::unexpected(fmt::format("file identity failed for {}: {}", label, errno_text(errno)));
    return DirIdentity::Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

DirIdentity read_dir_identity(const fs::path& dir, IoTimeout timeout) {
    auto io = db::normalize_native_path(dir);
    auto label = db::display_path(dir);
    auto r = run_on_helper_thread<DirIdentity::Inode>([io, label] { return dir_identity_body(io, label); },
                                                      timeout);
    if (r) return DirIdentity{*r};
    return DirIdentity{DirIdentity::Path{db::path_key_for(dir.native())}};
}

IoResult<std::vector<std::string>> walk_io_read_dir(const fs::path& dir, const std::string& label,
                                                    IoTimeout timeout) {
    return run_on_helper_thread<std::vector<std::string>>([dir, label] { return read_dir_body(dir, label); },
                                                          timeout);
}

IoResult<EntryMetadata> walk_io_entry_metadata(const fs::path& p, const std::string& label,
                                               IoTimeout timeout) {
    return run_on_helper_thread<EntryMetadata>([p, label] { return entry_metadata_body(p, label); }, timeout);
}

IoResult<std::uint64_t> run_io_probe_with_timeout(const fs::path& p, const std::string& label,
                                                  IoTimeout timeout) {
    return run_on_helper_thread<std::uint64_t>(
        [p, label]() -> IoResult<std::uint64_t> {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0)
                return std::unexpected(fmt::format("metadata failed for {}: {}", label, errno_text(errno)));
            return static_cast<std::uint64_t>(st.st_size);
        },
        timeout);
}

bool path_vanished(const fs::path& p, IoTimeout timeout) {
    auto io = db::normalize_native_path(p);
    auto r = run_on_helper_thread<bool>(
        [io]() -> IoResult<bool> {
            struct stat st {};
            if (::lstat(io.c_str(), &st) == 0) return false;
            return errno == ENOENT || errno == ENOTDIR;
        },
        timeout);
    return r && *r;
}

IoResult<std::uint64_t> probe_walk_entry(const fs::path& p, IoTimeout timeout) {
    return run_io_probe_with_timeout(db::normalize_native_path(p), db::display_path(p), timeout);
}

IoResult<std::vector<std::uint8_t>> read_file_bytes(const fs::path& p, IoTimeout timeout) {
    auto io = db::normalize_native_path(p);
    return run_on_helper_thread<std::vector<std::uint8_t>>(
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

IoResult<core::Digest32> hash_io_file(const fs::path& p, IoTimeout timeout) {
    auto io = db::normalize_native_path(p);
    return run_on_helper_thread<core::Digest32>(
        [io]() -> IoResult<core::Digest32> {
            auto r = core::blake3_file(io);
            if (!r) return std::unexpected(r.error().text());
            return *r;
        },
        timeout);
}

}  // namespace velmora::engine::scanner
