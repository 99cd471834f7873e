// Cost of recording the holder on every acquisition of a guarded lock.
#include <benchmark/benchmark.h>

#include "core/guarded.hpp"
#include "core/lock_holder.hpp"

namespace {

using velmora::core::Guarded;
using velmora::core::LockHolderRecord;
using velmora::core::LockHolderScope;

// The baseline: the same locked increment without a record, to be subtracted from the case below.
void BM_GuardedLockOnly(benchmark::State& state) {
    Guarded<int> g(0);
    for (auto _ : state) {
        auto lk = g.lock_take_over();
        benchmark::DoNotOptimize(++*lk);
    }
}
BENCHMARK(BM_GuardedLockOnly);

void BM_GuardedLockWithHolderRecord(benchmark::State& state) {
    Guarded<int> g(0);
    // The argument, 0 or 1, becomes the record's flag.
    LockHolderRecord record(state.range(0) != 0);
    for (auto _ : state) {
        auto lk = g.lock_take_over();
        // Declared after the lock, so it is destroyed first and the holder's scope ends while the
        // lock is still held.
        LockHolderScope holder(record, "app_state");
        benchmark::DoNotOptimize(++*lk);
    }
}
BENCHMARK(BM_GuardedLockWithHolderRecord)->Arg(0)->Arg(1)->ArgName("backtrace");

void BM_HolderSummary(benchmark::State& state) {
    LockHolderRecord record;
    // Recorded once before the loop, so only the summary is timed.
    record.record("app_state");
    for (auto _ : state) benchmark::DoNotOptimize(record.summary());
}
BENCHMARK(BM_HolderSummary);

}  // namespace

BENCHMARK_MAIN();
