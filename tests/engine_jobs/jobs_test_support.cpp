/*
 * Builds a catalog by a real walk over generated files and supplies the handler that drains run on
 * the queued jobs. The handler's work measures a file without touching the database and passes the
 * size on in a payload, which persist writes through the connection it is given.
 */
#include "jobs_test_support.hpp"

#include <fstream>

#include "engine/scanner/scan_walk.hpp"

namespace velmora::engine::jobs::test {

namespace fs = std::filesystem;

void Catalog::add_files(int files) {
    // File 23 becomes Album2/t23.flac with 24 bytes; sizes run from 1 to 97, so none is empty.
    for (int i = 0; i < files; ++i) {
        auto dir = music / ("Album" + std::to_string(i / 10));
        fs::create_directories(dir);
        std::ofstream(dir / ("t" + std::to_string(i) + ".flac"))
            << std::string(static_cast<std::size_t>(i % 97 + 1), 'x');
    }
    std::int64_t run = 0;
    {
        // The block ends w before the walk gets the same library.
        auto w = lib->write_conn();
        (void)w->execute("INSERT INTO scan_runs (folder_id, started_at, status) VALUES (?1, 'x', 'running')",
                         {folder_id});
        run = w->last_insert_rowid();
    }
    auto r = scanner::walk_and_apply(*lib, progress, io, {folder_id, run, music, std::nullopt, 0});
    if (!r) throw std::runtime_error(r.error().text());
}

namespace {
struct SizePayload final : JobPayload {
    std::uintmax_t size = 0;
};
}  // namespace

HandlerResult SizeHandler::work(const ScanJob& job) {
    ++calls;
    if (on_work) on_work(job);
    // With ec, a vanished file or absent path becomes a HandlerFailure instead of an exception.
    std::error_code ec;
    auto size = fs::file_size(job.file_path.value_or(""), ec);
    if (ec)
        return HandlerFailure{job.file_id,
                              "failed to read tags from " + job.file_path.value_or("") + ": " + ec.message(),
                              true};
    auto p = std::make_unique<SizePayload>();
    p->size = size;
    return std::unique_ptr<JobPayload>(std::move(p));
}

db::LibStatus SizeHandler::persist(db::Database& conn, const ScanJob& job, const JobPayload& payload) {
    // Unchecked cast: the payload must come from this handler's work.
    const auto& p = static_cast<const SizePayload&>(payload);
    // A repeated read replaces the file's tags, keeping one row per file.
    auto r = conn.execute(
        "INSERT INTO staged_tags (file_id, folder_id, tags_json) VALUES (?1, ?2, ?3) ON CONFLICT(file_id) DO "
        "UPDATE "
        "SET tags_json = excluded.tags_json",
        {*job.file_id, *job.folder_id, "{\"size\":" + std::to_string(p.size) + "}"});
    if (!r) return db::sql_fail(r.error());
    return {};
}

}  // namespace velmora::engine::jobs::test
