#pragma once
// A scan leaves tens of megabytes freed in its threads' heaps: the tag reads'
// many small pieces keep them fragmented. The process would keep the scan's
// peak, and the next rescan's own pages would come on top of it.
namespace velmora::engine::tags {

// Hands the heap's freed pages back to the system.
void give_back_freed_heap() noexcept;

}  // namespace velmora::engine::tags
