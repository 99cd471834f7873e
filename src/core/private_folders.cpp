/*
 * Creates the program's data folders, makes them accessible to this user alone and checks that
 * they can be written. make_folders_private handles each folder through make_private, which first
 * has make_missing create what is absent and then judges the opened folder. Errors come back as a
 * Status that names the folder, while a mode that had to be corrected only adds a warning.
 */
#include "core/private_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/state_file.hpp"

namespace velmora::core {
namespace fs = std::filesystem;

namespace {
Status os_error(const fs::path& dir, int err) {
    return fail(fmt::format("support folder {}: {} (os error {})", dir.string(), std::strerror(err), err));
}

// Missing parents (~/.local/share on a fresh account) are created private
// too, one by one, so that a refusal (a read-only home) names the folder
// that could not be made and its own error.
Status make_missing(const fs::path& dir) {
    struct stat st {};
    // Anything that exists passes, even a plain file; make_private rejects that when it opens the
    // path as a directory.
    if (::stat(dir.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return os_error(dir, errno);
    // Recurses up to the first folder that exists; the comparison stops it at the root, which is
    // its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir)
        if (auto parent = make_missing(dir.parent_path()); !parent) return parent;
    // EEXIST means someone else made it since the stat above, which is just as good.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(dir, errno);
    return {};
}

Status make_private(const fs::path& dir, std::vector<std::string>& warnings) {
    if (auto made = make_missing(dir); !made) return made;
    // A link the user made to a folder elsewhere is followed; the folder
    // it names is judged on its open descriptor.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("support folder {} is not a folder", dir.string()));
    struct stat st {};
    Status out;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        out = fail(fmt::format("support folder {} is not a folder", dir.string()));
    } else if (st.st_uid != ::geteuid()) {
        out = fail(fmt::format("support folder {} is owned by another user", dir.string()));
    } else if ((st.st_mode & 077) != 0) {
        // Mode 0755 is tightened silently, since others could only read. Mode 0775 has a write bit
        // within 022 and also gives a warning.
        if ((st.st_mode & 022) != 0)
            warnings.push_back(
                fmt::format("[Setup] support folder {} was writable by other users (mode {:o}); made private",
                            dir.string(), st.st_mode & 0777));
        if (::fchmod(fd, 0700) != 0) out = os_error(dir, errno);
    }
    ::close(fd);
    return out;
}
}  // namespace

Result<std::vector<std::string>> make_folders_private(const std::vector<fs::path>& folders) {
    ::umask(077);
    std::vector<std::string> warnings;
    for (const auto& dir : folders)
        if (auto st = make_private(dir, warnings); !st) return std::unexpected(st.error());
    return warnings;
}

std::size_t remove_stale_support_temp_files() noexcept {
    try {
        std::size_t removed = 0;
        const fs::path support = support_dir();
        for (const auto& dir :
             {support, support / "local-core", support / "thumbs", roaming_data_dir(), state_dir()})
            removed += remove_stale_temp_files(dir);
        return removed;
    } catch (...) {
        // Also the answer when a later folder failed after files had been removed.
        return 0;
    }
}

Status check_support_folders_writable() {
    for (const auto& dir : {support_dir(), roaming_data_dir(), state_dir()}) {
        // The process id keeps two running programs from using the same probe name.
        const fs::path probe = dir / fmt::format(".write-probe-{}", ::getpid());
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            continue;
        }
        const int err = errno;
        // Only a refusal to write counts. Other errors, such as a full disk or a probe left
        // behind, let the check pass.
        if (err == EROFS || err == EACCES || err == EPERM) return os_error(dir, err);
    }
    return {};
}

Result<std::vector<std::string>> make_support_folders_private() {
    // Without an override the first two are the same folder; the second pass finds it private
    // already and adds no second warning.
    return make_folders_private({support_dir(), roaming_data_dir(), state_dir()});
}

}  // namespace velmora::core
