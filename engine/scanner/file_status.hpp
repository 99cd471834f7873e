#pragma once
// A file's status as one stat call found it. A reader that opened the file
// hands on what the open's stat found, so that the steps after it do not
// stat the name again (and see the very file that was read).
#include <sys/stat.h>

#include <cstdint>

namespace velmora::engine::scanner {

struct FileStatus {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const FileStatus&) const = default;

    static FileStatus of(const struct stat& st) noexcept {
        auto ns = [](const timespec& t) {
            return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
    }
};

}  // namespace velmora::engine::scanner
