#pragma once
// What the catalog holds for each walked file, read before the walk's chunk
// writes anything: a file's row by path key or path, and the unchanged-file
// checks, per file or for a whole chunk at once. Called on the scan's thread
// with the write connection held.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/scanner/walk_batch.hpp"

namespace velmora::engine::scanner::walk {

struct FoundRow {
    std::int64_t id = 0;
    std::int64_t size = 0;
    std::string modified_at;
    std::string status;
};

// What the catalog holds for a walked file, read before anything is written.
struct FileState {
    std::string key;
    std::optional<FoundRow> row;
    bool unchanged = false;  // same size, time and present
    UnchangedFileChecks checks;
};

// The row of a path: by path key first, else by absolute path.
db::SqlResult<std::optional<FoundRow>> lookup_file(db::Database& conn, const std::string& key,
                                                   const std::string& abs);
// The file's path key: the one made with it when there is one, so that the
// walk does not fold paths while it holds the write lock.
std::string key_of(const PreparedScanFile& f);
db::LibResult<FileState> read_file_state(db::Database& conn, ScanProgress& progress,
                                         const PreparedScanFile& f, const std::string& key);
// An unchanged file that needs no job writes nothing, so it needs no savepoint.
bool writes_nothing(const FileState& s, ScanMode mode);
// The state read_file_state gives each file of the chunk, read in as few
// statements as the chunk needs slots. Holds only while nothing has been
// written since; register_walked_audio_file is left to the caller.
db::SqlResult<std::vector<FileState>> read_chunk_states(db::Database& conn,
                                                        const std::vector<PreparedScanFile>& chunk);

}  // namespace velmora::engine::scanner::walk
