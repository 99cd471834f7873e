#pragma once
// Waits for a condition with an upper bound that only a hang reaches.
#include <chrono>
#include <thread>

namespace velmora::test {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!p()) {
        if (std::chrono::steady_clock::now() >= deadline) return p();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velmora::test

namespace velmora::library::test {
using velmora::test::eventually;
}  // namespace velmora::library::test
