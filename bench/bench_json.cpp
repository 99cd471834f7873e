// Record reading and writing: the reader with duplicate checks and the
// float-aware writers, on a renderer-list-sized document.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/json.hpp"

namespace {

using namespace velmora::core;

// Builds an array of records that mix strings, integers, fractions, a nested array, a boolean and
// a null, so that reader and writer meet each kind of value.
std::string sample_document(int renderers) {
    Json list = Json::array();
    for (int i = 0; i < renderers; ++i) {
        Json r;
        r["id"] = fmt::format("uuid:{:08x}-0000-1000-8000-00aabbccddee", i);
        r["name"] = fmt::format("Living room {}", i);
        r["ip"] = fmt::format("192.168.1.{}", i % 250);
        r["port"] = 49152 + i;
        r["volume"] = 0.35 + i * 0.01;
        // A whole number held as a double, beside the fractional volume, so the writer has both
        // forms of float to handle.
        r["max_rate"] = 192000.0;
        r["sink_protocols"] =
            Json::array({"http-get:*:audio/flac:*", "http-get:*:audio/L16;rate=44100;channels=2:*"});
        r["gapless_enabled"] = true;
        r["caps"] = nullptr;
        list.push_back(std::move(r));
    }
    return dump_compact(list);
}

void BM_ParseJson(benchmark::State& state) {
    std::string text = sample_document(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson)->Arg(10)->Arg(200);

// Parses the same text with the library's own parser; the gap to BM_ParseJson is the cost of what
// parse_json adds.
void BM_NlohmannParseForComparison(benchmark::State& state) {
    std::string text = sample_document(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseForComparison)->Arg(10)->Arg(200);

void BM_DumpCompact(benchmark::State& state) {
    // Parsed once outside the loop, so only writing is timed.
    Json v = Json::parse(sample_document(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(dump_compact(v));
}
BENCHMARK(BM_DumpCompact)->Arg(10)->Arg(200);

void BM_FormatDouble(benchmark::State& state) {
    double v = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_double(v));
        // Changes the value on each pass (0.1, 1.35, 2.6), so the timing does not rest on a single
        // number's digits.
        v += 1.25;
    }
}
BENCHMARK(BM_FormatDouble);

}  // namespace

BENCHMARK_MAIN();
