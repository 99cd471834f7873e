#include "tags_test_support.hpp"

#include <stdexcept>

#include "engine/db/path_key.hpp"

namespace velmora::engine::tags::test {

Catalog::Catalog() {
    Events::clear();
    auto config = db::LibraryConfig::for_support_dir(env.support());
    auto created = db::LocalLibrary::create(config);
    if (!created) throw std::runtime_error("catalog: " + created.error().text());
    lib = std::make_unique<db::LocalLibrary>(std::move(*created));
    music = env.root() / "music";
    std::filesystem::create_directories(music);
    folder_id = add_folder(music);
    auto f = lib->get_folder(folder_id);
    if (!f) throw std::runtime_error(f.error().text());
    music = f->path;
}

std::int64_t Catalog::add_folder(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path);
    auto folder = lib->add_folder(path, std::nullopt);
    if (!folder) throw std::runtime_error("folder: " + folder.error().text());
    return folder->id;
}

std::int64_t Catalog::add_file(const std::filesystem::path& path, std::int64_t folder) const {
    auto w = lib->write_conn();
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

std::int64_t Catalog::count(const std::string& sql) const {
    auto r = lib->read_conn()->query_int(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text());
    return *r;
}

std::vector<std::string> Catalog::strings(const std::string& sql) const {
    auto conn = lib->read_conn();
    auto st = conn->prepare(sql);
    if (!st) throw std::runtime_error(st.error().text());
    std::vector<std::string> out;
    for (;;) {
        auto more = st->step();
        if (!more) throw std::runtime_error(more.error().text());
        if (!*more) break;
        out.push_back(st->is_null(0) ? std::string("<null>") : st->text(0));
    }
    return out;
}

void Catalog::exec(const std::string& sql) const {
    auto w = lib->write_conn();
    auto r = w->execute_batch(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text());
}

}  // namespace velmora::engine::tags::test
