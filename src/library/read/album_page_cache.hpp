#pragma once
// What album pages read of each album and is the same on every page that
// shows it (its tracks' facts, its stable identifier, its written object),
// and the grid's blocks that every page seeks by, kept for one catalog
// generation so that later pages read only the albums not seen since the
// catalog last changed.
//
// The kept values follow the catalog API's rendered answers: a look-up with
// another generation than the kept one drops them all, and values read for
// a generation that is no longer the kept one are not kept. Any thread; one
// mutex, held for the look-ups and the inserts only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "engine/db/album_grid.hpp"
#include "engine/db/sqlite.hpp"
#include "library/read/album_track_facts.hpp"

namespace velmora::library {

// Where an unfiltered page starts in the grid: the key to seek to and the
// rows after it to skip.
struct AlbumGridSeek {
    std::optional<engine::db::AlbumGridBlocks::Key> key;  // none: past the grid's end
    std::int64_t skip = 0;
    std::int64_t total = 0;  // the grid's size
};

// One album's object as a page's answer text holds it (versions included),
// and its artwork source, which the page's report counts.
struct KeptAlbumText {
    std::string_view text;  // in its generation's store
    std::string artwork_source;
};

// The kept objects of one page's albums, in its order, and the store that
// holds their bytes (kept alive by the page once its generation is dropped).
struct KeptAlbumTexts {
    std::shared_ptr<const void> store;
    std::vector<const KeptAlbumText*> items;
    bool empty() const noexcept { return items.empty(); }
    std::size_t size() const noexcept { return items.size(); }
    const KeptAlbumText* operator[](std::size_t i) const noexcept { return items[i]; }
    auto begin() const noexcept { return items.begin(); }
    auto end() const noexcept { return items.end(); }
};

// An album object just written into a page's answer.
struct WrittenAlbum {
    std::int64_t id = 0;
    std::string_view text, artwork_source;
};

class AlbumPageCache {
  public:
    // At most `max_albums` of each kind kept, and written objects up to
    // `max_text_bytes`; past that nothing more is kept until the generation
    // changes.
    explicit AlbumPageCache(std::size_t max_albums = std::size_t{1} << 16,
                            std::size_t max_text_bytes = kMaxTextBytes)
        : max_albums_(max_albums), max_text_bytes_(max_text_bytes) {}
    static constexpr std::size_t kMaxTextBytes = std::size_t{32} << 20;

    // The facts of `album_ids` (sorted, distinct) for the catalog at
    // `generation`: the kept ones, and the others read through `conn`.
    core::Result<AlbumTrackFactsList> facts(engine::db::Database& conn, std::uint64_t generation,
                                            const std::vector<std::int64_t>& album_ids);
    // The stored stable identifier of each of `album_ids`, in their order
    // (none where none is stored), as fetch_stable_ids_batch answers them.
    core::Result<std::vector<std::optional<std::string>>> stable_ids(
        engine::db::Database& conn, std::uint64_t generation, const std::vector<std::int64_t>& album_ids);
    // The grid's blocks with their running counts, read once per generation.
    core::Result<std::shared_ptr<const engine::db::AlbumGridBlocks>> grid_blocks(engine::db::Database& conn,
                                                                                 std::uint64_t generation);
    // Where the page at `offset` starts, by the blocks and, inside a block,
    // by its every kSeekStride-th key (read the first time a page falls there).
    core::Result<AlbumGridSeek> grid_seek(engine::db::Database& conn, std::uint64_t generation,
                                          std::int64_t offset);
    static constexpr std::int64_t kSeekStride = 16;

    // The written objects of `album_ids` for the catalog at `generation` and
    // the answer stamp `stamp` (the texts differ by stamp), in their order;
    // none unless every one is kept.
    using AlbumTexts = KeptAlbumTexts;
    std::optional<AlbumTexts> album_texts(std::uint64_t generation, const std::string& stamp,
                                          const std::vector<std::int64_t>& album_ids);
    // The album ids of the `limit` grid rows of the page at `offset` (found
    // by `seek`), in display order: by the grid's whole order, read once per
    // generation when the stamp's kept objects cover the grid; till then by
    // a walk of the grid's index from the seek.
    core::Result<std::vector<std::int64_t>> page_ids(engine::db::Database& conn, std::uint64_t generation,
                                                     const std::string& stamp, const AlbumGridSeek& seek,
                                                     std::int64_t offset, std::int64_t limit);
    // Whether written objects for `generation` would still be kept.
    bool keeps_texts(std::uint64_t generation);
    // Keeps (copies) objects written for `generation` and `stamp`, within the budget.
    void keep_album_texts(std::uint64_t generation, const std::string& stamp,
                          std::span<const WrittenAlbum> written);
    // The bytes the written objects take, as the budget counts them.
    std::size_t text_bytes();

  private:
    // Drops everything kept for another generation than `generation`.
    void enter_locked(std::uint64_t generation);

    const std::size_t max_albums_, max_text_bytes_;
    std::mutex mutex_;
    bool seen_ = false;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::int64_t, std::optional<AlbumTrackFacts>> facts_;
    std::unordered_map<std::int64_t, std::optional<std::string>> stable_ids_;  // none: not stored
    std::shared_ptr<const engine::db::AlbumGridBlocks> blocks_;
    // By block (its place in blocks_).
    std::unordered_map<std::size_t, std::shared_ptr<const std::vector<engine::db::AlbumGridBlocks::Key>>>
        steps_;
    std::shared_ptr<const std::vector<std::int64_t>> order_;  // the grid's album ids in display order
    // The written objects by stamp, then album id, their bytes in large
    // blocks (not one allocation each among the pages' passing buffers).
    struct TextStore;
    std::shared_ptr<TextStore> texts_;
    std::size_t text_bytes_ = 0;
    bool texts_full_ = false;
};

}  // namespace velmora::library
