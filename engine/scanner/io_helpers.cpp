/*
 * Blocking file calls come in two layers here: bodies that make the system calls on whatever
 * thread they are on, and wrappers that run a body on a helper thread and wait no longer than the
 * time-out. The walk takes the coded bodies as its WalkIo defaults, while the wrappers serve
 * callers that are not on a helper thread. A wrapper's lambda owns copies of its path and label,
 * because the call may still be running after the caller has given up and returned.
 */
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

// A missing path (ENOENT) falls under the default and is reported as unreadable; path_vanished is
// the call that tells it apart.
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
    // The multiplication binds before the xor and spreads small device numbers over all bits; a
    // plain xor would give (1, 2) and (2, 1) the same hash, 3.
    if (auto* i = std::get_if<DirIdentity::Inode>(&id.value))
        return std::hash<std::uint64_t>{}(i->dev * 0x9E3779B97F4A7C15ull ^ i->ino);
    return std::hash<std::string>{}(std::get<DirIdentity::Path>(id.value).key) ^ 0x5bd1e995u;
}

std::string file_time_text(std::int64_t sec, std::int64_t nsec) {
    return core::format_rfc3339_exact(sec, nsec);
}

namespace {

// The error number comes in as an argument, so it is read before the formatting, which could
// change errno.
core::Error errno_error(std::string_view what, const std::string& label, int err) {
    return core::Error(fmt::format("{} for {}: {}", what, label, errno_text(err)), io_errno_code(err));
}

}  // namespace

// Answers with full paths, not bare names. A read error halfway drops what was gathered, so a
// caller never takes a partial listing for a complete one.
CodedIoResult<std::vector<std::string>> read_dir_body(const fs::path& dir, const std::string& label) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(errno_error("read_dir failed", label, errno));
    std::vector<std::string> out;
    std::string base = dir.native();
    // Exactly one slash joins folder and name: "/" gives "/a" and "/music" gives "/music/a".
    if (base.empty() || base.back() != '/') base.push_back('/');
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so only a zero set before each call tells the two apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            // Saved before closedir, which may overwrite errno.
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
    // lstat describes a link itself: a link to a folder has is_symlink set and is_dir clear, and
    // its size is that of the link.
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

// Unlike entry_metadata_body this resolves a link, so a link to a folder yields the target's
// identity; O_DIRECTORY makes the open fail on anything but a folder.
CodedIoResult<DirIdentity::Inode> dir_identity_body(const fs::path& dir, const std::string& label) {
    // O_PATH: no read access needed, works on directories we may not list.
    Fd fd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0) return std::unexpected(errno_error("file identity failed", label, errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::unexpected(errno_error("file identity failed", label, errno));
    return DirIdentity::Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Has no failure result: an error or a time-out falls back to the path key. A folder read once by
// inode and once by path compares unequal, since the two are different variant alternatives.
DirIdentity read_dir_identity(const IoHelpers& helpers, const fs::path& dir, IoTimeout timeout) {
    auto io = db::normalize_native_path(dir);
    auto label = db::display_path(dir);
    auto r = run_on_helpers<DirIdentity::Inode>(
        helpers, [io, label] { return uncoded(dir_identity_body(io, label)); }, timeout);
    if (r) return DirIdentity{*r};
    return DirIdentity{DirIdentity::Path{db::path_key_for(dir.native())}};
}

// The path is used as given; normalizing it is left to the caller.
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
            // stat follows links, so the size is the target's, and a dangling link fails here
            // although lstat would succeed on it.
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
            // ENOTDIR covers a parent replaced by a file: "/a/b" is gone once "/a" is a regular
            // file. A dangling link still counts as present, because lstat finds the link itself.
            return errno == ENOENT || errno == ENOTDIR;
        },
        timeout);
    // Without an answer r holds no value, and the test of r keeps it from being dereferenced.
    return r && *r;
}

IoResult<std::uint64_t> probe_walk_entry(const IoHelpers& io, const fs::path& p, IoTimeout timeout) {
    return run_io_probe_with_timeout(io, db::normalize_native_path(p), db::display_path(p), timeout);
}

IoResult<std::vector<std::uint8_t>> read_file_bytes(const IoHelpers& helpers, const fs::path& p,
                                                    IoTimeout timeout) {
    auto io = db::normalize_native_path(p);
    // The one time-out spans opening and reading the whole file, not each chunk, so large files on
    // slow storage need a generous one.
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
                    // A signal interrupted the read before any data arrived; nothing was lost, so
                    // it is simply repeated.
                    if (errno == EINTR) continue;
                    return std::unexpected(fmt::format("read failed: {}", errno_text(errno)));
                }
                if (n == 0) return out;
                // A read may fill only part of the buffer, so n bytes are appended, not 65536. An
                // empty file ends at once with an empty vector, which is a success.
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
            // Only the error's text is passed on, without a code taken from errno.
            if (!r) return std::unexpected(r.error().text());
            return *r;
        },
        timeout);
}

}  // namespace velmora::engine::scanner
