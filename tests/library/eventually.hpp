#pragma once
// Waits for a condition with an upper bound that only a hang reaches.
#include <chrono>
#include <thread>

namespace velmora::library::test {

template <class Pred>
bool eventually(Pred p) {
    for (int i = 0; i < 60000; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return p();
}

}  // namespace velmora::library::test
