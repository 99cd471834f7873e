#include "library/catalog/catalog_generation.hpp"

#include <sys/stat.h>

#include "engine/db/connection.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

using engine::db::Database;

CatalogGeneration::CatalogGeneration(std::filesystem::path db_path) : path_(std::move(db_path)) {}
CatalogGeneration::~CatalogGeneration() = default;

std::optional<std::uint64_t> CatalogGeneration::read() {
    std::lock_guard lk(mutex_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        conn_.reset();
        return std::nullopt;
    }
    const auto device = static_cast<std::uint64_t>(st.st_dev), inode = static_cast<std::uint64_t>(st.st_ino);
    if (conn_ && (device != device_ || inode != inode_)) conn_.reset();
    if (!conn_) {
        auto db = Database::open(path_.string(), Database::kReadOnly | Database::kUri);
        if (!db) return std::nullopt;
        // A full disk refuses the lock files a reader of a logged catalog
        // makes: the file alone, which nothing can change then, is read.
        if (auto whole = engine::db::reader_of_unlockable_catalog(*db, path_, {})) db = std::move(*whole);
        conn_ = std::make_unique<Database>(std::move(*db));
        device_ = device;
        inode_ = inode;
        ++epoch_;
    }
    auto v = conn_->query_int("PRAGMA data_version");
    if (!v) {
        conn_.reset();
        return std::nullopt;
    }
    // data_version counts from 1 on each connection: the epoch keeps values
    // of a reopened connection apart from the old ones.
    return (epoch_ << 40) ^ static_cast<std::uint64_t>(*v);
}

}  // namespace velmora::library
