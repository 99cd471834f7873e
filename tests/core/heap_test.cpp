#include "core/heap.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

// Blocks from malloc, from operator new, from a C library's own allocation
// (strdup inside libc) and from another thread all come from the one heap:
// the allocator is linked in front of glibc's, not beside it. Memory it did
// not hand out is not taken for its own.
TEST(Heap, EveryAllocationComesFromTheProcessHeap) {
    std::unique_ptr<void, decltype(&std::free)> raw(std::malloc(100), &std::free);
    auto text = std::make_unique<std::string>(1000, 'x');
    std::unique_ptr<char, decltype(&std::free)> copied(::strdup("a string libc copies"), &std::free);
    std::vector<int> big(1 << 20);
    void* from_thread = nullptr;
    std::thread([&] { from_thread = std::malloc(64); }).join();
    const std::vector<const void*> blocks{raw.get(), text->data(), copied.get(), big.data(), from_thread};
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(in_process_heap(blocks[i])) << "block " << i;
    std::free(from_thread);

    int on_stack = 0;
    EXPECT_FALSE(in_process_heap(&on_stack));
    void* mapped = ::mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_FALSE(in_process_heap(mapped));
    ::munmap(mapped, 1 << 16);
}

std::int64_t resident_kib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A thread that ends while a few of its blocks live on (as a scan's workers
// hand their results to the writer) leaves its free pages to the system, not
// committed in segments that no thread owns.
TEST(Heap, AnEndedThreadsFreePagesGoBackToTheSystem) {
    ASSERT_TRUE(ended_threads_give_back());
    std::vector<void*> kept;
    const auto before = resident_kib();
    std::thread([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 4000; ++i) {
            blocks.push_back(std::malloc(16000));
            std::memset(blocks.back(), 1, 16000);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i % 500 == 0)
                kept.push_back(blocks[i]);
            else
                std::free(blocks[i]);
        }
    }).join();
    // 64 MB were touched; 8 blocks stay.
    EXPECT_LT(resident_kib() - before, 16 * 1024);
    for (void* block : kept) std::free(block);
}

TEST(Heap, GivingBackIsCountedAndLeavesLiveBlocksIntact) {
    const auto before = heap_give_backs();
    std::vector<std::string> kept(100, std::string(4000, 'k'));
    { std::vector<std::string> freed(1000, std::string(4000, 'f')); }
    give_back_freed_heap();
    EXPECT_EQ(heap_give_backs(), before + 1);
    for (const auto& s : kept) ASSERT_EQ(s, std::string(4000, 'k'));
}

}  // namespace
}  // namespace velmora::core
