#pragma once
// Test switch of builds made for testing (VELMORA_TESTING_BUILD): with
// VELMORA_TEST_EXIT_THREADS=<file>, the names of the threads still alive
// (/proc/self/task/*/comm, one a line) are written there just before the
// process ends, so a test can see that every thread of ours was joined.
namespace velmora::app {

void write_threads_at_exit() noexcept;

}  // namespace velmora::app
