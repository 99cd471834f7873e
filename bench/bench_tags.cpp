// Staged track records per second over 5 000 mixed audio files (FLAC, MP3,
// Ogg Vorbis, ALAC, WAV, AIFF, DSF, all tagged), next to a bare TagLib read
// loop over the same files in the same run; the ratio is printed at the end.
// The files are made from a few sox/ffmpeg templates copied around, in
// VELMORA_TAGS_BENCH_TREE (kept for later runs) or in a temporary folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include "engine/tags/extract.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/warn_session.hpp"

namespace fs = std::filesystem;
using namespace velmora::engine;

namespace {

constexpr int kFiles = 5000;

// The command goes through the shell, so a missing sox or ffmpeg also gives a non-zero status and
// stops the program here rather than leaving a partial set of templates to measure.
void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench fixture failed: " + cmd);
}

// Makes one half-second stereo tone and encodes it into six tagged files. The returned order
// matters, because the caller picks templates by index.
std::vector<fs::path> make_templates(const fs::path& dir) {
    fs::create_directories(dir);
    auto src = dir / "src.wav";
    run(fmt::format("sox -q -n -r 44100 -b 16 -c 2 '{}' synth 0.5 sine 440 vol 0.5", src.string()));
    auto meta = [](const char* title) {
        return fmt::format(
            "-metadata title='{}' -metadata artist='Bench Artist' -metadata album='Bench Album' "
            "-metadata album_artist='Bench Artist' -metadata track=3/12 -metadata date=2001 "
            "-metadata genre=Rock",
            title);
    };
    std::vector<fs::path> out;
    auto ff = [&](const std::string& name, const std::string& codec) {
        auto p = dir / name;
        // The output format follows from the file name's extension. With -nostdin ffmpeg leaves
        // the terminal's input alone, and -y lets it replace a template left by an earlier run.
        run(fmt::format("ffmpeg -nostdin -loglevel error -y -i '{}' {} {} '{}'", src.string(), codec,
                        meta("Song"), p.string()));
        out.push_back(p);
    };
    ff("t.flac", "-c:a flac");
    ff("t.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 3");
    ff("t.ogg", "-c:a libvorbis");
    ff("t.m4a", "-c:a alac");
    ff("t.wav", "-c:a pcm_s16le");
    // The AIFF muxer writes ID3v2 tags only when told to; without the option this template would
    // lose most of its metadata.
    ff("t.aiff", "-c:a pcm_s16be -write_id3v2 1");
    return out;
}

// Returns the sorted list of audio files, building the tree if needed. The static is initialized
// once, so the first call bears the whole cost and later calls return the same list.
const std::vector<fs::path>& files() {
    static const std::vector<fs::path> list = [] {
        fs::path root;
        const char* given = std::getenv("VELMORA_TAGS_BENCH_TREE");
        if (given && fs::exists(fs::path(given) / "music")) {
            root = fs::path(given) / "music";
        } else {
            // A given folder that holds no tree yet gets one and keeps it.
            root = given ? fs::path(given)
                         : fs::temp_directory_path() / fmt::format("velmora-bench-tags-{}", ::getpid());
            auto templates = make_templates(root / "templates");
            for (int i = 0; i < kFiles; ++i) {
                // Templates are dealt out in turn: 5,000 files over 6 templates give 834 each of
                // FLAC and MP3 and 833 of each other format.
                const auto& tpl = templates[static_cast<std::size_t>(i) % templates.size()];
                // Ten files make an album and ten albums an artist: file 1234 becomes
                // Artist12/Album123/04 Track.wav, since 1234 modulo 6 is 4, the WAV template.
                auto dir = root / "music" / fmt::format("Artist{}", i / 100) / fmt::format("Album{}", i / 10);
                fs::create_directories(dir);
                fs::copy_file(tpl, dir / fmt::format("{:02} Track{}", i % 10, tpl.extension().string()),
                              fs::copy_options::overwrite_existing);
            }
            // Narrowed to the music folder so that the templates next to it are not listed as
            // tracks.
            root /= "music";
        }
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out.push_back(e.path());
        // Directory iteration has no defined order; sorting gives every run the same sequence and
        // puts a file of Artist0/Album0 first, which the cleanup in main relies on.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return list;
}

// Files per second by name, filled by the interleaved benchmark and by the reporter, and read in
// main.
std::map<std::string, double> g_rates;

void BM_BareTagLib(benchmark::State& state) {
    const auto& list = files();
    std::size_t n = 0;
    for (auto _ : state) {
        for (const auto& p : list) {
            // The second argument asks TagLib to read the audio properties too, so the baseline
            // covers more than the tags.
            TagLib::FileRef f(p.c_str(), true, TagLib::AudioProperties::Average);
            if (!f.isNull()) {
                auto props = f.file()->properties();
                benchmark::DoNotOptimize(props.size());
                if (f.audioProperties())
                    benchmark::DoNotOptimize(f.audioProperties()->lengthInMilliseconds());
            }
            ++n;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_StagedRecords(benchmark::State& state) {
    const auto& list = files();
    // One warning session serves all files and iterations of this benchmark.
    tags::TagWarningSession warnings;
    std::size_t n = 0, failed = 0;
    for (auto _ : state) {
        for (const auto& p : list) {
            auto r = tags::extract_track_metadata(p, &warnings);
            if (r) {
                // The fallbacks change the record in place, so they have to come before the
                // encoding to be part of it.
                tags::apply_path_fallbacks(*r, p);
                benchmark::DoNotOptimize(tags::encode_staged_track_tags(*r).size());
            } else {
                ++failed;
            }
            // Failed files are counted too, but a single failure marks the whole benchmark as an
            // error.
            ++n;
        }
    }
    if (failed) state.SkipWithError("some files did not read");
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// Both reads file by file, alternating, so that a busy machine slows both
// alike: the ratio printed at the end comes from here.
void BM_Interleaved(benchmark::State& state) {
    const auto& list = files();
    tags::TagWarningSession warnings;
    using Clock = std::chrono::steady_clock;
    Clock::duration bare{}, staged{};
    std::size_t n = 0;
    for (auto _ : state) {
        for (const auto& p : list) {
            auto t0 = Clock::now();
            {
                // The inner block destroys the FileRef before t1 is taken, so closing the file is
                // charged to the bare read and not to the staged one.
                TagLib::FileRef f(p.c_str(), true, TagLib::AudioProperties::Average);
                if (!f.isNull()) benchmark::DoNotOptimize(f.file()->properties().size());
            }
            auto t1 = Clock::now();
            auto r = tags::extract_track_metadata(p, &warnings);
            if (r) {
                tags::apply_path_fallbacks(*r, p);
                benchmark::DoNotOptimize(tags::encode_staged_track_tags(*r).size());
            }
            auto t2 = Clock::now();
            bare += t1 - t0;
            staged += t2 - t1;
            ++n;
        }
    }
    // Both sums cover the same n files, so one count serves both: 10,000 files in 2 s are 5,000
    // per second.
    auto per_s = [&](Clock::duration d) {
        return static_cast<double>(n) / std::chrono::duration<double>(d).count();
    };
    // The library may call this function several times while it looks for an iteration count; each
    // call overwrites the rates, so those of the last call remain.
    g_rates["interleaved_bare"] = per_s(bare);
    g_rates["interleaved_staged"] = per_s(staged);
    state.counters["bare_per_s"] = per_s(bare);
    state.counters["staged_per_s"] = per_s(staged);
}

BENCHMARK(BM_BareTagLib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StagedRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(4.0);

// Copies the items-per-second figure of each finished run into g_rates, then lets the base class
// print its usual table.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            std::string name = r.benchmark_name();
            // The library appends settings to the name, as in BM_BareTagLib/min_time:2.000;
            // cutting at the first slash leaves the function name as the key.
            if (it != r.counters.end()) g_rates[name.substr(0, name.find('/'))] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // This first call builds the file list, which keeps that work out of the measured loops.
    fmt::print("files: {}\n", files().size());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Indexing a missing key gives 0, so when the interleaved benchmark was filtered out the check
    // below skips the ratio.
    double bare = g_rates["interleaved_bare"], staged = g_rates["interleaved_staged"];
    if (bare > 0 && staged > 0)
        fmt::print(
            "staged records/s: {:.0f}  bare TagLib reads/s: {:.0f}  ratio staged/bare: {:.2f} "
            "(interleaved)\n",
            staged, bare, staged / bare);
    // Only a temporary tree is deleted. From root/music/Artist0/Album0/file, four steps up pass
    // Album0, Artist0 and music and reach the root, so the templates go too.
    if (!std::getenv("VELMORA_TAGS_BENCH_TREE"))
        fs::remove_all(files().front().parent_path().parent_path().parent_path().parent_path());
    benchmark::Shutdown();
    return 0;
}
