#pragma once
// The materialisation's reading side: a batch of staged rows read and
// decoded off the write lock, each with the folder's album artist inferred
// where its tags name none. Shared by the materialiser's files only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/tags/materialize.hpp"
#include "engine/tags/staged_tags.hpp"
#include "engine/tags/tag_scan_state.hpp"

namespace velmora::engine::tags::staged_batch {

inline constexpr std::string_view kDecodePrefix = "staged tags decode file_id=";

// The title a file's track row is written with.
std::string row_title(const StagedTrackTags& r);

struct Prepared {
    std::int64_t file_id = 0;
    std::string path;
    StagedTrackTags tags;
    // The file's own compilation tag, before the folder's inference.
    bool tagged_compilation = false;
    // The title its track row is written with, normalised for its stable
    // identifier here rather than under the write lock.
    std::string fingerprint_title;
};

struct Undecodable {
    std::int64_t file_id = 0;
    std::string path;
    std::string message;  // the library error's display text
};

struct StagedRow {
    std::int64_t file_id;
    std::string json, path;
};

// A batch's rows read and decoded, ready to be written.
struct PreparedBatch {
    std::vector<Prepared> records;
    std::vector<Undecodable> undecodable;
    std::int64_t last_file_id = 0;  // the last row taken
    bool empty() const { return records.empty() && undecodable.empty(); }
};

struct BatchReader {
    const db::LocalLibrary& library;
    TagScanState& state;
    scanner::ScanProgress& walked;
    const MaterializeTimings& timings;
    // Rows of a folder whose files are still being read stay staged,
    // instead of waiting for the folder's last tag reads.
    bool ready_only = false;

    db::LibResult<std::vector<StagedRow>> rows(std::int64_t folder_id,
                                               const std::optional<std::string>& created_before,
                                               std::uint32_t cap, std::int64_t after) const;

    // The staged rows after file `after` (0: from the first), decoded, with
    // the folder's album artist inferred where a row needs one; stops early
    // at the preparation budget.
    db::LibResult<PreparedBatch> read(std::int64_t folder_id,
                                      const std::optional<std::string>& created_before, std::uint32_t cap,
                                      std::int64_t after) const;

    static std::string folder_of(const std::string& native);

    // Asks whether the folders of the rows not asked about yet have been
    // read; true when it asked about any.
    bool ask_folders(const std::vector<StagedRow>& staged,
                     std::unordered_map<std::string, bool>& read_folders) const;

    // None: left staged until its folder has been read (ready_only). A
    // folder first seen in the rows read after the question waits for the
    // next read.
    std::optional<Prepared> prepare_record(const StagedRow& row, StagedTrackTags r,
                                           const std::unordered_map<std::string, bool>& read_folders) const;
};

}  // namespace velmora::engine::tags::staged_batch
