#pragma once
// The folder tag snapshots of one scan, one per file, kept for the whole
// scan. Each entry is packed into one text and every text lives in blocks of
// a pool of its own: a hundred thousand small entries allocated among the tag
// readers' short-lived buffers would scatter the readers' heap, and every
// later allocation there would pay for walking it. Not synchronised: its
// owner holds a lock around every call.
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine::tags {

struct FolderTagSnapshotEntry {
    std::string album_title;
    std::vector<std::string> artists;
    std::optional<std::string> album_artist;
    bool is_compilation = false;
    bool operator==(const FolderTagSnapshotEntry&) const = default;
};

class FolderTagSnapshots {
  public:
    void put(std::string_view path, const FolderTagSnapshotEntry& e);
    bool contains(std::string_view path) const;
    std::optional<FolderTagSnapshotEntry> find(std::string_view path) const;
    std::map<std::string, FolderTagSnapshotEntry> all() const;
    // Every entry goes and the pool's blocks with them.
    void clear();

  private:
    std::pmr::unsynchronized_pool_resource pool_;
    std::pmr::map<std::pmr::string, std::pmr::string, std::less<>> packed_{&pool_};
};

}  // namespace velmora::engine::tags
