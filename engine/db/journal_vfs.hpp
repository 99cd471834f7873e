#pragma once
// SQLite's unix file layer writes at most 128 KiB less one byte in one call
// and reports anything longer as "database or disk is full" without writing
// it. A statement journal held in memory in one piece of several megabytes is
// written to its temporary file in one such call when it outgrows memory.
// This file layer, made the default, passes every file to the unix one and
// cuts the writes to statement journals into pieces it takes.

namespace velmora::engine::db {

// Registers the layer as SQLite's default once; false when it could not.
bool register_journal_vfs();

}  // namespace velmora::engine::db
