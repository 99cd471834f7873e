#pragma once
// The walk's second look at a path the catalog does not know yet, after the
// size-and-time relink found nothing: lent to the walk by the album identity
// code through the object that owns the scan.
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/db/local_library.hpp"
#include "engine/scanner/walk_types.hpp"

namespace velmora::engine::scanner {

class NewPathRelinker {
  public:
    virtual ~NewPathRelinker() = default;
    // Runs in the walk's batch transaction on the write connection it holds;
    // the id of the row moved to the file's path, if any.
    virtual db::LibResult<std::optional<std::int64_t>> relink_new_path(db::Database& conn,
                                                                       std::int64_t folder_id,
                                                                       const PreparedScanFile& f,
                                                                       std::string_view now) const = 0;
};

}  // namespace velmora::engine::scanner
