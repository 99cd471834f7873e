#pragma once
// What the artwork passes' file probes found absent, kept with the stamps of
// what was probed. After a scan the post-path repair pass, the local-art pass
// and the extraction jobs ask about the same first tracks one after another;
// a file (and its sidecar folders) unchanged since it was found without art
// is not read again. A stamp is the file's device, inode, size and its
// modification and status-change times (the latter moves with every write,
// rename or link), taken before the probe: a change during the probe leaves
// a stamp that no longer matches.
//
// One per AlbumArtwork, shared by its copies; any thread.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/scanner/file_status.hpp"

namespace velmora::engine::artwork {

// A tag read's open hands on the same stamp of the file it read.
using ProbeStamp = scanner::FileStatus;

// None when the path cannot be stat'ed (nothing is remembered for it).
std::optional<ProbeStamp> probe_stamp(const std::filesystem::path& p);

class LocalArtProbeMemo {
  public:
    // The file's stamp followed by its sidecar folders' stamps; none when one
    // of them cannot be taken.
    using Stamps = std::vector<ProbeStamp>;
    static std::optional<Stamps> local_art_stamps(const std::filesystem::path& audio_file);
    // The same with the file's stamp already taken (by the open that read it).
    static std::optional<Stamps> local_art_stamps(const std::filesystem::path& audio_file,
                                                  const ProbeStamp& file_stamp);

    // Found with no embedded picture and no sidecar cover under these stamps.
    bool known_without_local_art(const std::filesystem::path& audio_file, const Stamps& stamps) const;
    void note_without_local_art(const std::filesystem::path& audio_file, Stamps stamps);
    // Found with no embedded picture (the extraction's read) under this stamp.
    bool known_without_embedded(const std::filesystem::path& audio_file, const ProbeStamp& stamp) const;
    void note_without_embedded(const std::filesystem::path& audio_file, const ProbeStamp& stamp);
    // Something is remembered for the file: only then is its stamp worth taking.
    bool remembers(const std::filesystem::path& audio_file) const;

  private:
    struct Entry {
        std::optional<Stamps> no_local_art;
        std::optional<ProbeStamp> no_embedded;
    };
    Entry& entry(const std::filesystem::path& audio_file);
    mutable std::mutex m_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmora::engine::artwork
