// Album thumbnails from cover files: read a cover, fit it into 200 x 200,
// encode JPEG at quality 85 and write it through the thumbnail writer's
// temporary-name-and-rename step (unflushed, as thumbnails are written); in
// thumbnails per second. The covers come
// from VELMORA_ARTWORK_BENCH_DIR (every *.jpg there). artwork_vs_vipsthumbnail.sh
// makes 1 000 covers of 1000 x 1000 pixels and runs this next to
// `vipsthumbnail` on the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/artwork/image.hpp"
#include "engine/artwork/thumbnail.hpp"

namespace fs = std::filesystem;
using namespace velmora::engine::artwork;

namespace {

std::vector<fs::path> covers() {
    std::vector<fs::path> out;
    const char* dir = std::getenv("VELMORA_ARTWORK_BENCH_DIR");
    if (!dir) return out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".jpg") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void BM_AlbumThumbnails(benchmark::State& state) {
    auto files = covers();
    if (files.empty()) {
        state.SkipWithError("set VELMORA_ARTWORK_BENCH_DIR to a folder of .jpg covers");
        return;
    }
    fs::path out = fs::temp_directory_path() / ("velmora-bench-thumbs-" + std::to_string(::getpid()));
    fs::create_directories(out);
    std::int64_t made = 0;
    for (auto _ : state) {
        for (const auto& f : files) {
            auto bytes = read_all(f);
            auto jpeg = reencode_jpeg_within(bytes, kThumbSide, kThumbQuality);
            if (!jpeg) {
                state.SkipWithError(jpeg.error().c_str());
                return;
            }
            if (!write_file_atomically(out / f.filename(), *jpeg, Flush::Skip)) {
                state.SkipWithError("thumbnail write failed");
                return;
            }
            ++made;
        }
    }
    state.SetItemsProcessed(made);
    fs::remove_all(out);
}
BENCHMARK(BM_AlbumThumbnails)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
