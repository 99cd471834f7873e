/*
 * Inserts one `files` row by SQL on the library's write connection and turns a refused insert into
 * an exception, so a caller never gets the rowid of an earlier row.
 */
#include "tags_test_support.hpp"

#include <stdexcept>

#include "engine/db/path_key.hpp"

namespace velmora::engine::tags::test {

std::int64_t Catalog::add_file(const std::filesystem::path& path, std::int64_t folder) const {
    auto w = lib->write_conn();
    // A `folder` of 0 means the fixture's own folder; size and modification time are constants.
    std::string p = path.string();
    auto r = w->execute(
        "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, extension, "
        "size_bytes, "
        "modified_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, '2025-01-01T00:00:00+00:00')",
        {folder ? folder : folder_id, p, db::path_key_for(p), path.filename().string(),
         path.filename().string(), path.extension().string()});
    if (!r) throw std::runtime_error(r.error().text());
    return w->last_insert_rowid();
}

}  // namespace velmora::engine::tags::test
