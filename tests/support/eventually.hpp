#pragma once
// Waits for a condition with an upper bound that only a hang reaches.
#include <chrono>
#include <thread>

namespace velmora::test {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds bound = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!p()) {
        if (std::chrono::steady_clock::now() >= deadline) return p();
        std::this_thread::sleep_for(step);
    }
    return true;
}

// For a condition that asks a device over the network: a gentler step.
template <class Pred>
bool eventually_polled(Pred p, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    return eventually(p, bound, std::chrono::milliseconds(50));
}

}  // namespace velmora::test

namespace velmora::library::test {
using velmora::test::eventually;
}  // namespace velmora::library::test
