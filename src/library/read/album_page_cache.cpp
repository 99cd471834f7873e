/*
 * Serves album pages from values held in memory and goes to the database for what is missing. The
 * look-ups that may read work in steps: lock and switch to the caller's generation, unlock and
 * read, then lock again and store the result if that generation is still current. A slow read
 * therefore holds up no other thread, though two threads may read the same thing at once, and a
 * caller gets its result even when it is not stored. grid_seek builds on grid_blocks, and page_ids
 * takes the seek it returns. album_texts finds only what keep_album_texts stored earlier under the
 * same generation and stamp.
 */
#include "library/read/album_page_cache.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/db/stable_ids.hpp"

namespace velmora::library {

// Objects are only added, never replaced or erased, so the pointers and views given to pages stay
// valid for as long as the store lives.
struct AlbumPageCache::TextStore {
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::unordered_map<std::string, std::unordered_map<std::int64_t, KeptAlbumText>> by_stamp;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* next = nullptr;
    std::size_t room = 0;

    std::string_view copy(std::string_view text) {
        // A text never spans two blocks: what is left of the old block stays unused. With 1000
        // bytes left, a 3000-byte text opens a new block of 1048576 and leaves 1045576 in it. A
        // text larger than kBlock gets a block of exactly its own size. Earlier views hold, since
        // growing the vector moves the block pointers and not the bytes.
        if (text.size() > room) {
            room = std::max(kBlock, text.size());
            blocks.push_back(std::make_unique_for_overwrite<char[]>(room));
            next = blocks.back().get();
        }
        std::memcpy(next, text.data(), text.size());
        const std::string_view out(next, text.size());
        next += text.size();
        room -= text.size();
        return out;
    }
};

// The caller must hold mutex_. Generations are compared for equality only, so an older number also
// empties the cache.
void AlbumPageCache::enter_locked(std::uint64_t generation) {
    // seen_ lets a first generation of 0 count as new, although generation_ already starts at 0.
    if (seen_ && generation == generation_) return;
    seen_ = true;
    generation_ = generation;
    facts_.clear();
    stable_ids_.clear();
    blocks_.reset();
    steps_.clear();
    order_.reset();
    // Gives up only the cache's share of the store; a page still holding its AlbumTexts keeps the
    // bytes alive.
    texts_.reset();
    text_bytes_ = 0;
    texts_full_ = false;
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
    // Compares without enter_locked, so a late read cannot throw out a newer generation's values.
    // If another thread stored its blocks first, those stay and this caller uses its own copy.
    if (generation == generation_ && !blocks_) blocks_ = fresh;
    return fresh;
}

core::Result<AlbumGridSeek> AlbumPageCache::grid_seek(engine::db::Database& conn, std::uint64_t generation,
                                                      std::int64_t offset) {
    auto blocks = grid_blocks(conn, generation);
    if (!blocks) return std::unexpected(blocks.error());
    const engine::db::AlbumGridBlocks& grid = **blocks;
    AlbumGridSeek seek{std::nullopt, 0, grid.total};
    const auto start = grid.start_of(offset);
    if (!start) return seek;
    seek.key = start->block->key;
    seek.skip = start->skip;
    if (start->skip < kSeekStride) return seek;
    // Steps are kept by the block's index, as callers that read at the same time may hold separate
    // copies of the blocks, with different addresses.
    const auto at = static_cast<std::size_t>(start->block - grid.blocks.data());
    std::shared_ptr<const std::vector<engine::db::AlbumGridBlocks::Key>> steps;
    {
        std::lock_guard lk(mutex_);
        enter_locked(generation);
        if (auto it = steps_.find(at); it != steps_.end()) steps = it->second;
    }
    if (!steps) {
        auto read = engine::db::read_album_grid_steps(conn, grid, *start->block, kSeekStride);
        if (!read) return std::unexpected(read.error());
        steps = std::make_shared<const std::vector<engine::db::AlbumGridBlocks::Key>>(std::move(*read));
        std::lock_guard lk(mutex_);
        if (generation == generation_) steps_.try_emplace(at, steps);
    }
    // Fewer rows than counted (the grid changed under the read): the last step found.
    if (steps->empty()) return seek;
    // With a skip of 37 and a stride of 16, step 2 is taken and 5 rows remain to skip. If only two
    // steps were found, step 1 is used and 21 rows remain, so the target row is the same.
    const auto step = std::min(static_cast<std::size_t>(start->skip / kSeekStride), steps->size() - 1);
    seek.key = (*steps)[step];
    seek.skip = start->skip - static_cast<std::int64_t>(step) * kSeekStride;
    return seek;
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
                // Copies the facts, as the same list is moved into the result further down.
                facts_.try_emplace(id, f);
            }
    }
    out.insert(out.end(), std::make_move_iterator(fresh->begin()), std::make_move_iterator(fresh->end()));
    // Kept and freshly read facts were appended as two runs; sorting restores the order by album
    // id.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

core::Result<std::vector<std::optional<std::string>>> AlbumPageCache::stable_ids(
    engine::db::Database& conn, std::uint64_t generation, const std::vector<std::int64_t>& album_ids) {
    std::vector<std::optional<std::string>> out(album_ids.size());
    std::vector<std::int64_t> missing;
    {
        std::lock_guard lk(mutex_);
        enter_locked(generation);
        for (std::size_t i = 0; i < album_ids.size(); ++i)
            if (auto it = stable_ids_.find(album_ids[i]); it == stable_ids_.end())
                missing.push_back(album_ids[i]);
            else
                out[i] = it->second;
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
                // An album without a stored identifier is kept as an empty optional, so later
                // pages count it as found and do not ask the database again.
                stable_ids_.try_emplace(id, it == fresh->end() ? std::nullopt : std::optional(it->second));
            }
    }
    for (std::size_t i = 0; i < album_ids.size(); ++i)
        if (auto it = fresh->find(album_ids[i]); it != fresh->end()) out[i] = std::move(it->second);
    return out;
}

std::optional<AlbumPageCache::AlbumTexts> AlbumPageCache::album_texts(
    std::uint64_t generation, const std::string& stamp, const std::vector<std::int64_t>& album_ids) {
    std::lock_guard lk(mutex_);
    enter_locked(generation);
    if (!texts_) return std::nullopt;
    const auto kept = texts_->by_stamp.find(stamp);
    if (kept == texts_->by_stamp.end()) return std::nullopt;
    AlbumTexts out{texts_, {}};
    out.items.reserve(album_ids.size());
    for (std::int64_t id : album_ids) {
        auto it = kept->second.find(id);
        // One missing object voids the whole answer, so a page is never part kept and part written
        // anew.
        if (it == kept->second.end()) return std::nullopt;
        out.items.push_back(&it->second);
    }
    return out;
}

core::Result<std::vector<std::int64_t>> AlbumPageCache::page_ids(engine::db::Database& conn,
                                                                 std::uint64_t generation,
                                                                 const std::string& stamp,
                                                                 const AlbumGridSeek& seek,
                                                                 std::int64_t offset, std::int64_t limit) {
    std::shared_ptr<const std::vector<std::int64_t>> order;
    bool covered = false;
    {
        std::lock_guard lk(mutex_);
        enter_locked(generation);
        order = order_;
        if (!order && texts_)
            if (auto it = texts_->by_stamp.find(stamp); it != texts_->by_stamp.end())
                covered = static_cast<std::int64_t>(it->second.size()) >= seek.total;
    }
    if (!order && covered) {
        auto read = engine::db::read_album_grid_order(conn);
        if (!read) return std::unexpected(read.error());
        order = std::make_shared<const std::vector<std::int64_t>>(std::move(*read));
        std::lock_guard lk(mutex_);
        if (generation == generation_ && !order_) order_ = order;
    }
    // An order of another size than the blocks count is not this generation's grid.
    if (order && static_cast<std::int64_t>(order->size()) == seek.total) {
        const auto size = static_cast<std::int64_t>(order->size());
        const auto from = std::clamp<std::int64_t>(offset, 0, size);
        // Limits the count to the rows left, which also avoids overflow in offset plus limit. For
        // 100 rows, offset 95 and limit 10 give rows 95 to 99; offset 120 gives an empty page.
        const auto to = from + std::clamp<std::int64_t>(limit, 0, size - from);
        return std::vector<std::int64_t>(order->begin() + from, order->begin() + to);
    }
    if (!seek.key) return std::vector<std::int64_t>();
    return engine::db::read_album_grid_ids(conn, *seek.key, seek.skip, limit);
}

bool AlbumPageCache::keeps_texts(std::uint64_t generation) {
    std::lock_guard lk(mutex_);
    // Does not switch generations, so asking drops nothing. The answer can be outdated by the time
    // the objects are written, so keep_album_texts checks again.
    return seen_ && generation == generation_ && !texts_full_;
}

void AlbumPageCache::keep_album_texts(std::uint64_t generation, const std::string& stamp,
                                      std::span<const WrittenAlbum> written) {
    // The map's node and the artwork source's string, roughly.
    constexpr std::size_t kPerAlbum = 96;
    std::lock_guard lk(mutex_);
    if (!seen_ || generation != generation_ || texts_full_) return;
    if (!texts_) texts_ = std::make_shared<TextStore>();
    auto& kept = texts_->by_stamp[stamp];
    for (const WrittenAlbum& w : written) {
        // Skipped before the copy, so an album already kept uses no more block space or budget.
        if (kept.contains(w.id)) continue;
        const std::size_t bytes = kPerAlbum + w.text.size() + w.artwork_source.size();
        if (text_bytes_ + bytes > max_text_bytes_) {
            // The first object that does not fit ends keeping for all stamps, even for smaller
            // objects, until the generation changes. A text of 2000 bytes with a source of 8
            // counts as 2104.
            texts_full_ = true;
            break;
        }
        kept.emplace(w.id, KeptAlbumText{texts_->copy(w.text), std::string(w.artwork_source)});
        text_bytes_ += bytes;
    }
}

std::size_t AlbumPageCache::text_bytes() {
    std::lock_guard lk(mutex_);
    return text_bytes_;
}

}  // namespace velmora::library
