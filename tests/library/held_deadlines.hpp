#pragma once
// Deadlines that pass only when the test says: a deadline cannot expire
// before the test has set up what it checks.
#include <memory>
#include <mutex>
#include <vector>

#include "library/read/single_flight.hpp"

namespace velmora::library::test {

struct HeldDeadlines : DeadlineArming {
    std::mutex m;
    std::vector<std::weak_ptr<WakeSignal>> armed;
    void arm(const std::shared_ptr<WakeSignal>& signal, std::chrono::nanoseconds) override {
        std::lock_guard lk(m);
        armed.push_back(signal);
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return armed.size();
    }
    void expire_all() {
        std::lock_guard lk(m);
        for (auto& w : armed)
            if (auto s = w.lock()) s->fire();
    }
};

}  // namespace velmora::library::test
