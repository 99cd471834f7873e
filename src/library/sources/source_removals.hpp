#pragma once
// The fence between a source's removal and a scan that walks it. The scan
// claims each source before its walk and releases it once its tag reads
// are materialised; a removal marks the source from before its catalog
// clear until the sources file no longer lists it. Whichever side comes
// last removes the rows the other left: a scan that releases a source
// removed meanwhile drops its rows, and a removal during which a scan
// released the source clears them again. A removed source is not claimed
// again unless the sources file lists it afresh when a later run starts (a
// scan asked for with the page's list from before the removal).
//
// One per program, shared by the scan run and the source commands; any
// thread (one mutex).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace velmora::library {

class SourceRemovals {
  public:
    // The removal side, around the catalog clear and the file edit.
    void begin_removal(const std::string& source_id);
    // True: a scan walked the source and let go of it during the removal;
    // its rows must be cleared again.
    bool end_removal(const std::string& source_id);

    // The scan side, as the scan command is accepted (before the run reads
    // the sources file).
    void scan_started();
    // False: skip the source, which is being removed, was removed during
    // this run, or was removed before it and is not `listed` again.
    bool claim_for_scan(const std::string& source_id, bool listed);
    // True: the source was removed while claimed; drop its rows.
    bool release_from_scan(const std::string& source_id);
    // True: the source was removed since the last run started.
    bool removed_since_run_start(const std::string& source_id);
    // True: a scan holds the source now (its release then drops the rows).
    bool claimed_by_scan(const std::string& source_id);

  private:
    struct Mark {
        int removing = 0;
        // The removal's place in order; 0: not removed (or listed again).
        std::uint64_t removed_at = 0;
        bool claimed = false;
        bool released_meanwhile = false;
    };
    std::mutex m_;
    std::map<std::string, Mark> marks_;
    std::uint64_t removals_ = 0;
    std::uint64_t run_started_at_ = 0;
};

}  // namespace velmora::library
