/*
 * Creates a library in a temporary folder, registers one music folder in it and lets tests query
 * or change it with plain SQL. An error result from the engine is thrown as std::runtime_error,
 * with the SQL text in front for the query helpers, so a failed setup or query cannot pass for an
 * empty result.
 */
#include "support/engine_catalog/engine_catalog.hpp"

#include <stdexcept>

#include "support/engine_events.hpp"

namespace velmora::test {

EngineCatalog::EngineCatalog(std::optional<std::chrono::milliseconds> busy_timeout) {
    // Runs before the library is created, so the event subscriber is in place for what creation
    // reports.
    Events::clear();
    auto config = engine::db::LibraryConfig::for_support_dir(env.support());
    if (busy_timeout) config.timings.connections.busy_timeout = *busy_timeout;
    auto created = engine::db::LocalLibrary::create(config);
    if (!created) throw std::runtime_error("catalog: " + created.error().text());
    lib = std::make_unique<engine::db::LocalLibrary>(std::move(*created));
    folder_id = add_folder(env.root() / "music");
    auto folder = lib->get_folder(folder_id);
    if (!folder) throw std::runtime_error("folder: " + folder.error().text());
    // Read back from the library, so tests use the path in the form the library returns.
    music = folder->path;
}

std::int64_t EngineCatalog::add_folder(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path);
    auto folder = lib->add_folder(path, std::nullopt);
    if (!folder) throw std::runtime_error("folder: " + folder.error().text());
    return folder->id;
}

std::int64_t EngineCatalog::count(const std::string& sql) const {
    auto r = lib->read_conn()->query_int(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text());
    return *r;
}

std::vector<std::string> EngineCatalog::strings(const std::string& sql) const {
    auto conn = lib->read_conn();
    auto st = conn->prepare(sql);
    if (!st) throw std::runtime_error(sql + ": " + st.error().text());
    std::vector<std::string> out;
    for (;;) {
        auto more = st->step();
        if (!more) throw std::runtime_error(sql + ": " + more.error().text());
        // A false step means there are no more rows.
        if (!*more) break;
        out.push_back(st->is_null(0) ? null_text : st->text(0));
    }
    return out;
}

void EngineCatalog::exec(const std::string& sql) const {
    auto w = lib->write_conn();
    auto r = w->execute_batch(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text());
}

}  // namespace velmora::test
