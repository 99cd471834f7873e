#pragma once
// A count of the catalog's write guards, for telling whether another thread
// took the writer while one thread's work ran.
#include <cstdint>

namespace velmora::engine::db {

// Write guards started so far in the process, by every thread and by the
// calling thread: when the two moved alike, no other thread took one.
struct WriteGuardsTaken {
    std::uint64_t all = 0, this_thread = 0;
};
WriteGuardsTaken write_guards_taken() noexcept;

}  // namespace velmora::engine::db
