#pragma once
// A scan leaves tens of megabytes freed in the allocator's arenas: the tag
// reads' many small pieces keep them fragmented, so almost none of it lies at
// a heap's top, where free() would hand it back. The process would keep the
// scan's peak, and the next rescan's own pages would come on top of it.
namespace velmora::engine::tags {

// Hands the freed pages of every arena back to the system.
void give_back_freed_heap() noexcept;

}  // namespace velmora::engine::tags
