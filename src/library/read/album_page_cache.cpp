#include "library/read/album_page_cache.hpp"

#include <algorithm>
#include <iterator>

#include "engine/db/stable_ids.hpp"

namespace velmora::library {

void AlbumPageCache::enter_locked(std::uint64_t generation) {
    if (seen_ && generation == generation_) return;
    seen_ = true;
    generation_ = generation;
    facts_.clear();
    stable_ids_.clear();
    blocks_.reset();
}

core::Result<std::shared_ptr<const engine::db::AlbumGridBlocks>> AlbumPageCache::grid_blocks(
    engine::db::Database& conn, std::uint64_t generation) {
    {
        std::lock_guard lk(mutex_);
        enter_locked(generation);
        if (blocks_) return blocks_;
    }
    auto read = engine::db::read_album_grid_blocks(conn);
    if (!read) return std::unexpected(read.error());
    auto fresh = std::make_shared<const engine::db::AlbumGridBlocks>(std::move(*read));
    std::lock_guard lk(mutex_);
    if (generation == generation_ && !blocks_) blocks_ = fresh;
    return fresh;
}

core::Result<AlbumTrackFactsList> AlbumPageCache::facts(engine::db::Database& conn, std::uint64_t generation,
                                                        const std::vector<std::int64_t>& album_ids) {
    AlbumTrackFactsList out;
    out.reserve(album_ids.size());
    std::vector<std::int64_t> missing;
    {
        std::lock_guard lk(mutex_);
        enter_locked(generation);
        for (std::int64_t id : album_ids)
            if (auto it = facts_.find(id); it != facts_.end())
                out.emplace_back(id, it->second);
            else
                missing.push_back(id);
    }
    if (missing.empty()) return out;
    auto fresh = read_album_track_facts(conn, missing);
    if (!fresh) return std::unexpected(fresh.error());
    {
        std::lock_guard lk(mutex_);
        if (generation == generation_)
            for (const auto& [id, f] : *fresh) {
                if (facts_.size() >= max_albums_) break;
                facts_.try_emplace(id, f);
            }
    }
    out.insert(out.end(), std::make_move_iterator(fresh->begin()), std::make_move_iterator(fresh->end()));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

core::Result<std::map<std::int64_t, std::string>> AlbumPageCache::stable_ids(
    engine::db::Database& conn, std::uint64_t generation, const std::vector<std::int64_t>& album_ids) {
    std::map<std::int64_t, std::string> out;
    std::vector<std::int64_t> missing;
    {
        std::lock_guard lk(mutex_);
        enter_locked(generation);
        for (std::int64_t id : album_ids)
            if (auto it = stable_ids_.find(id); it == stable_ids_.end())
                missing.push_back(id);
            else if (it->second)
                out.emplace(id, *it->second);
    }
    if (missing.empty()) return out;
    auto fresh = engine::db::fetch_stable_ids_batch(conn, "album", missing);
    if (!fresh) return std::unexpected(fresh.error());
    {
        std::lock_guard lk(mutex_);
        if (generation == generation_)
            for (std::int64_t id : missing) {
                if (stable_ids_.size() >= max_albums_) break;
                auto it = fresh->find(id);
                stable_ids_.try_emplace(id, it == fresh->end() ? std::nullopt : std::optional(it->second));
            }
    }
    out.merge(*fresh);
    return out;
}

}  // namespace velmora::library
