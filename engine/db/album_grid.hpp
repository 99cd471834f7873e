#pragma once
// The album grid's order, kept up to date by the catalog's own triggers:
// one row per canonical album (the smallest id with tracks of each non-blank
// identity key, and every album with tracks and a blank key) with its sort
// keys, indexed in display order. The grid page then walks an index instead
// of grouping and sorting the whole catalog on every read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// True when album `alias` is canonical (SQL condition).
std::string canonical_album_condition(const std::string& alias);

// Creates the table, its index and triggers; rebuilds its rows when the
// table or a trigger was missing or of another text (a new catalog, tables
// that a migration rebuilt without them, an earlier build's triggers).
core::Status ensure_album_grid(Database& db);

// Two common table expressions over the grid: `start` (the block key to
// seek to and the rows to skip after it) and `page` (album_id AS id,
// artist_sort, sort_title and total, the grid's size), the `limit` rows from
// `offset` on in display order; `limit` and `offset` are SQL expressions.
std::string album_grid_page_ctes(const std::string& limit, const std::string& offset);

// The grid's blocks in display order, each with the grid rows up to its end
// (its own count and every earlier block's), read once so that later pages
// of the same catalog seek without adding the counts up again.
struct AlbumGridBlocks {
    struct Key {
        SqlValue artist_sort, sort_title, album_id;  // as stored
    };
    struct Block {
        Key key;  // the block's first key
        std::int64_t upto = 0;
    };
    struct Start {
        const Block* block = nullptr;
        std::int64_t skip = 0;  // grid rows after the block's key before the page
    };
    std::vector<Block> blocks;
    std::int64_t total = 0;  // the grid's size

    // Where the page at `offset` starts: the first block whose rows reach
    // past it (as `start` of album_grid_page_ctes); none past the grid's end.
    std::optional<Start> start_of(std::int64_t offset) const;
    std::int64_t rows_of(const Block& block) const;
};
core::Result<AlbumGridBlocks> read_album_grid_blocks(Database& db);

// The keys of every `stride`-th grid row of `block`, from its first row on:
// a page inside the block seeks to the nearest one before it and skips
// fewer than `stride` rows, instead of walking the block from its start.
core::Result<std::vector<AlbumGridBlocks::Key>> read_album_grid_steps(Database& db,
                                                                      const AlbumGridBlocks& grid,
                                                                      const AlbumGridBlocks::Block& block,
                                                                      std::int64_t stride);

// The album ids of the `limit` grid rows that follow the first `skip` rows
// from `key` on, in display order: a page's albums by the index alone.
core::Result<std::vector<std::int64_t>> read_album_grid_ids(Database& db, const AlbumGridBlocks::Key& key,
                                                            std::int64_t skip, std::int64_t limit);

// Every album id of the grid in display order.
core::Result<std::vector<std::int64_t>> read_album_grid_order(Database& db);

// Recomputes every row from the catalog.
core::Status rebuild_album_grid(Database& db);

// The rows of the albums of the tracks a derived-rows hold noted (and of the
// albums sharing their identity keys), as the triggers would have left them.
SqlStatus write_held_album_grid(Database& conn);

}  // namespace velmora::engine::db
