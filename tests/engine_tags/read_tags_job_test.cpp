// The read-tags job against a real catalog and real files.
#include "engine/tags/read_tags_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "core/heap.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/tags/extract.hpp"
#include "engine/tags/read_tags_handler.hpp"
#include "engine/tags/tag_reading.hpp"
#include "engine/tags/tag_scan_state.hpp"
#include "support/eventually.hpp"
#include "support/tag_fixtures.hpp"
#include "tags_test_support.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;

// Members are built in the order they are declared, and `jobs` takes the catalog's library,
// `state` and `probes` by name, so it must stay last. Teardown runs the other way round and ends
// `jobs` before the things it was given.
struct Fixture {
    // An empty extractor leaves the job with its real tag reader. A test that passes its own
    // decides what each read returns or throws, while the rest of the job runs as usual.
    explicit Fixture(TagExtractor extractor = {}) : jobs(*cat.lib, state, probes, {}, std::move(extractor)) {}
    test::Catalog cat;
    TagScanState state;
    scanner::HelperThreads probes{kProbeThreadName, kProbeLimits};
    ReadTagsJobs jobs;

    // A tagged FLAC ("Real" by X) and an untagged file beside it.
    std::pair<fs::path, fs::path> tagged_and_bare(const fs::path& album, const char* bare_ext) const {
        // Only title and artist are written, so the album and album artist of this file have to
        // come from fallbacks. The folder name `album` is what the tests then expect as the album
        // title.
        auto tagged = velmora::test::make_plain_audio(album, "01 Tagged", "flac");
        velmora::test::write_tags(tagged, velmora::test::TagStyle::Vorbis,
                                  {{"title", "Real"}, {"artist", "X"}});
        return {tagged, velmora::test::make_plain_audio(album, "02 Bare", bare_ext)};
    }

    // Reads the staged record back through its JSON form, so a check on it covers the encoding as
    // well. The file must have exactly one row: with none or several this throws, which gtest
    // reports as a failure of the test.
    StagedTrackTags staged(std::int64_t file_id) const {
        auto rows =
            cat.strings("SELECT tags_json FROM staged_tags WHERE file_id = " + std::to_string(file_id));
        if (rows.size() != 1) throw std::runtime_error("no staged row");
        return *decode_staged_track_tags(rows[0]);
    }
};

TEST(IntegrationReadTagsJob, StagesTheRecordWithPathFallbacksAndASnapshot) {
    Fixture f;
    fs::path album = f.cat.music / "Some Album";
    auto [tagged, bare] = f.tagged_and_bare(album, "flac");
    auto id1 = f.cat.add_file(tagged), id2 = f.cat.add_file(bare);
    ASSERT_TRUE(f.jobs.run_read_tags_job(id1, std::nullopt));
    ASSERT_TRUE(f.jobs.run_read_tags_job(std::nullopt, bare.string()));  // found by its path key
    auto a = f.staged(id1), b = f.staged(id2);
    // The file's own tag wins over its name: the title is "Real", not "01 Tagged".
    EXPECT_EQ(a.title, std::optional<std::string>("Real"));
    EXPECT_EQ(a.album, std::optional<std::string>("Some Album"));
    // No album artist was tagged, so the track artist "X" stands in for it, and the synthetic flag
    // records that the value was derived and not read.
    EXPECT_EQ(a.album_artist, std::optional<std::string>("X"));
    EXPECT_TRUE(a.album_artist_is_synthetic);
    // With no tags at all, the title is the file name without its extension and the artist is a
    // fixed placeholder. The sample rate still comes from the audio itself, so a bare file is a
    // full track.
    EXPECT_EQ(b.title, std::optional<std::string>("02 Bare"));
    EXPECT_EQ(b.artists, std::vector<std::string>{"Unknown Artist"});
    EXPECT_EQ(b.sample_rate, 44100);
    auto snaps = f.state.snapshot_copy();
    // Snapshots are keyed by the path's string form, not by file id.
    ASSERT_TRUE(snaps.contains(tagged.string()));
    EXPECT_EQ(snaps[tagged.string()].album_title, "Some Album");
    EXPECT_EQ(snaps[tagged.string()].artists, std::vector<std::string>{"X"});
    // The staged row holds "X" as a synthetic album artist, but the snapshot leaves it empty. Code
    // that reads snapshots can therefore tell a tagged album artist from one filled in.
    EXPECT_FALSE(snaps[tagged.string()].album_artist.has_value());
    // A second read replaces the row.
    velmora::test::write_tags(tagged, velmora::test::TagStyle::Vorbis, {{"title", "Renamed"}});
    ASSERT_TRUE(f.jobs.run_read_tags_job(id1, std::nullopt));
    EXPECT_EQ(f.staged(id1).title, std::optional<std::string>("Renamed"));
    // Two files and three reads give two rows: staging is keyed by file, so reading again does not
    // pile up records.
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM staged_tags"), 2);
    EXPECT_GT(f.state.tag_read_time_ns.load(), 0u);
}

TEST(IntegrationReadTagsJob, FailuresRescueAiffAndWavAndMarkTheRest) {
    // TagLib accepts even empty RIFF files; every read here fails the way a
    // damaged file does, or panics.
    Fixture f([](const fs::path& p, TagWarningSession*) -> db::LibResult<StagedTrackTags> {
        // Stands for a reader that throws instead of returning an error. The job has to catch it
        // and turn it into an ordinary failure, or the exception would escape the read.
        if (p.extension() == ".m4a") throw std::runtime_error("reader fault");
        return std::unexpected(tag_read_error(p, "invalid file"));
    });
    fs::path d = f.cat.music / "Broken";
    fs::create_directories(d);
    velmora::test::write_bytes(d / "a.aif", {'F', 'O', 'R', 'M', 0, 0});
    velmora::test::write_bytes(d / "b.wav", {'R', 'I', 'F', 'F', 0, 0});
    velmora::test::write_bytes(d / "c.m4a", {});
    // A folder whose name looks like a track. The extractor above would answer "invalid file" for
    // it, so the different text expected below shows that the file type check decides first.
    fs::create_directories(d / "dir.flac");
    auto aif = f.cat.add_file(d / "a.aif"), wav = f.cat.add_file(d / "b.wav"),
         m4a = f.cat.add_file(d / "c.m4a"), dir = f.cat.add_file(d / "dir.flac");
    ASSERT_TRUE(f.jobs.run_read_tags_job(aif, std::nullopt));
    ASSERT_TRUE(f.jobs.run_read_tags_job(wav, std::nullopt));
    auto a = f.staged(aif), w = f.staged(wav);
    // The rescued record is made from the path alone: "a.aif" in folder "Broken" gives title "a"
    // and album "Broken".
    EXPECT_EQ(a.title, std::optional<std::string>("a"));
    EXPECT_EQ(a.album, std::optional<std::string>("Broken"));
    // The two rescues differ here: the AIFF record leaves the container unset, while the WAV
    // record names it.
    EXPECT_FALSE(a.container.has_value());
    EXPECT_EQ(w.container, std::optional<std::string>("wav"));

    auto r = f.jobs.run_read_tags_job(m4a, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("failed to read tags from " + (d / "c.m4a").string()));
    EXPECT_NE(r.error().text().find("tag read panicked: reader fault"), std::string::npos);
    // The file's row must carry the same text that the caller gets. Joining status and message in
    // the query checks both in one comparison.
    EXPECT_EQ(f.cat.strings("SELECT status || ':' || error_message FROM files WHERE id = " +
                            std::to_string(m4a))[0],
              "error:" + r.error().text());
    EXPECT_EQ(test::Events::matching("tag read panicked — file skipped").size(), 1u);

    auto rd = f.jobs.run_read_tags_job(dir, std::nullopt);
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().text(),
              "failed to read tags from " + (d / "dir.flac").string() + ": path is not a regular file");
    // Unlike the failed m4a read, this refusal leaves the row as it was. The path is not a file at
    // the moment, which says nothing about tags that could be marked as bad.
    EXPECT_EQ(f.cat.strings("SELECT status FROM files WHERE id = " + std::to_string(dir))[0], "present");

    // A job that has neither a file id nor a path fails with an error of its own, before there is
    // any file to read or mark.
    auto none = f.jobs.run_read_tags_job(std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "invalid path: <missing job file>");
}

// Files the walk listed that changed before their read: one replaced by a
// FIFO is refused at once (no writer ever comes), one gone fails as gone,
// and neither is marked; one replaced by another file is read as that file.
TEST(IntegrationReadTagsJob, AFileChangedAfterTheWalkIsReadAsItIsNow) {
    Fixture f;
    fs::path album = f.cat.music / "Changed";
    auto [replaced, gone] = f.tagged_and_bare(album, "mp3");
    auto piped = velmora::test::make_plain_audio(album, "03 Piped", "flac");
    const auto replaced_id = f.cat.add_file(replaced), gone_id = f.cat.add_file(gone),
               piped_id = f.cat.add_file(piped);
    // Made outside the album and never added to the catalog, so its tags can reach a staged row
    // only through the row of the file it replaces.
    auto other = velmora::test::make_plain_audio(f.cat.env.root(), "Other", "flac");
    velmora::test::write_tags(other, velmora::test::TagStyle::Vorbis, {{"title", "Other"}});
    // The rename puts the new file at the old path while the catalog row and its id stay. Reading
    // by `replaced_id` must therefore open what the path holds now.
    fs::rename(other, replaced);
    fs::remove(gone);
    // The path has to be free first, because `mkfifo` fails with EEXIST on a name that is taken.
    // Opening a FIFO for reading normally blocks until a writer opens it, so a plain open here
    // would hang.
    fs::remove(piped);
    ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);

    ASSERT_TRUE(f.jobs.run_read_tags_job(replaced_id, std::nullopt));
    EXPECT_EQ(f.staged(replaced_id).title, std::optional<std::string>("Other"));
    // The two refusals read differently: the missing file reports the system error ENOENT, the
    // FIFO the same text as a folder would. Comparing whole texts keeps the two cases apart.
    const std::array<std::pair<std::int64_t, std::string>, 2> refused = {{
        {gone_id, db::LibraryError::io(gone, std::error_code(ENOENT, std::generic_category())).text()},
        {piped_id, "failed to read tags from " + piped.string() + ": path is not a regular file"},
    }};
    for (const auto& [id, text] : refused) {
        SCOPED_TRACE(text);
        // The parallel form returns the failure together with `mark_file`, which tells the caller
        // whether the row is to be marked. The plain form used above returns just the error.
        auto r = f.jobs.run_read_tags_job_parallel(id, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error.text(), text);
        EXPECT_FALSE(r.error().mark_file);
        EXPECT_EQ(f.cat.strings("SELECT status FROM files WHERE id = " + std::to_string(id))[0], "present");
    }
}

// Whether an AIFF or WAV is rescued follows the failure's code: a folder
// named like the no-audio text rescues as any other, and a no-audio
// failure in other words is still no track.
TEST(IntegrationReadTagsJob, TheRescueFollowsTheNoAudioCodeNotTheText) {
    Fixture f([](const fs::path& p, TagWarningSession*) -> db::LibResult<StagedTrackTags> {
        // Gives the no-audio code with wording that does not match the usual text, so that a
        // decision based on the words would go wrong for these files.
        if (p.stem() == "silent")
            return std::unexpected(tag_read_error(p, "nothing to play", std::string(kNoAudioFramesCode)));
        return std::unexpected(tag_read_error(p, "invalid file"));
    });
    // Error texts include the path, so with this folder name the failures of "a.aif" and "b.wav"
    // contain the no-audio text too. A search in the text would take them for files without audio
    // and refuse the rescue.
    const fs::path d = f.cat.music / kNoAudioFrames;
    fs::create_directories(d);
    const std::pair<const char*, bool> cases[] = {
        {"a.aif", true}, {"b.wav", true}, {"silent.aif", false}, {"silent.wav", false}};
    for (const auto& [name, rescued] : cases) {
        SCOPED_TRACE(name);
        // The same bytes serve for the WAV names: the extractor above looks at the path alone, so
        // the content plays no part in the result.
        velmora::test::write_bytes(d / name, {'F', 'O', 'R', 'M', 0, 0});
        const auto id = f.cat.add_file(d / name);
        const auto r = f.jobs.run_read_tags_job(id, std::nullopt);
        EXPECT_EQ(r.has_value(), rescued);
        // A refused file must leave no staged row, and a rescued one exactly one.
        EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM staged_tags WHERE file_id = " + std::to_string(id)),
                  rescued ? 1 : 0);
        if (!r) {
            EXPECT_EQ(r.error().text(),
                      "failed to read tags from " + (d / name).string() + ": nothing to play");
        }
    }
}

// WAV files whose fmt body is not a format a WAV can hold, or that carry no
// audio data: the real reader finds nothing to play, and the file is skipped
// with that error instead of becoming a track of invented facts.
TEST(IntegrationReadTagsJob, AWavWithoutPlausibleFormatOrAudioDataIsSkipped) {
    Fixture f;
    fs::path d = f.cat.music / "Broken";
    fs::create_directories(d);
    // RIFF stores its sizes low byte first: 16 becomes 16, 0, 0, 0.
    auto le32 = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 24)};
    };
    // Builds a WAV in memory. The RIFF size counts what follows it: with the 16-byte `good` body
    // and data that is 4 for "WAVE", 24 for the fmt chunk and 12 for the data chunk, so 40 in a
    // file of 48 bytes.
    auto wav = [&](const std::vector<std::uint8_t>& fmt_body, bool with_data) {
        std::vector<std::uint8_t> chunks = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        auto n = le32(static_cast<std::uint32_t>(fmt_body.size()));
        chunks.insert(chunks.end(), n.begin(), n.end());
        chunks.insert(chunks.end(), fmt_body.begin(), fmt_body.end());
        if (with_data) {
            // A data chunk of 4 bytes, which is one frame at 2 channels of 16 bits.
            const std::vector<std::uint8_t> data = {'d', 'a', 't', 'a', 4, 0, 0, 0, 0, 0, 0, 0};
            chunks.insert(chunks.end(), data.begin(), data.end());
        }
        std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
        auto size = le32(static_cast<std::uint32_t>(chunks.size()));
        out.insert(out.end(), size.begin(), size.end());
        out.insert(out.end(), chunks.begin(), chunks.end());
        return out;
    };
    // PCM, 2 channels, 44.1 kHz, 16 bits.
    const std::vector<std::uint8_t> good = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    // 30,528 channels at 1,746,203,442 Hz: text where the fmt body should be.
    const std::vector<std::uint8_t> garbage = {'J', 'U', 0x40, 0x77, 0x72, 0x6E, 0x14, 0x68,
                                               'K', ' ', 'T',  'E',  'X',  'T',  0x10, 0};
    // FORM, a COMM of `channels`, `frames`, `bits` and an extended-float
    // rate, then an SSND of `sound` zero bytes (none: no SSND chunk).
    auto aiff = [](const char* form, std::uint16_t channels, std::uint32_t frames, std::uint16_t bits,
                   std::array<std::uint8_t, 10> rate, std::optional<std::uint32_t> sound) {
        // AIFF stores numbers high byte first. The loop goes from the top byte down, so `be(c, 18,
        // 4)` appends 0, 0, 0, 18.
        auto be = [](std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        const bool aifc = std::string_view(form) == "AIFC";
        std::vector<std::uint8_t> c = {'C', 'O', 'M', 'M'};
        // The COMM body is 2 + 4 + 2 + 10 = 18 bytes. AIFC adds a 4-byte compression type and an
        // empty name padded to 2 bytes, which makes 24. The size must match what is appended
        // below, or a reader would look for the next chunk in the wrong place.
        be(c, aifc ? 24 : 18, 4);
        be(c, channels, 2);
        be(c, frames, 4);
        be(c, bits, 2);
        c.insert(c.end(), rate.begin(), rate.end());
        if (aifc) c.insert(c.end(), {'N', 'O', 'N', 'E', 0, 0});
        if (sound) {
            c.insert(c.end(), {'S', 'S', 'N', 'D'});
            // An SSND body starts with two 4-byte fields, offset and block size, before the sound.
            // Both count in the chunk size, and the `resize` below writes them as zeros along with
            // the sound.
            be(c, 8 + *sound, 4);
            c.resize(c.size() + 8 + *sound, 0);
        }
        std::vector<std::uint8_t> out = {'F', 'O', 'R', 'M'};
        // The FORM size covers the 4-byte form type and the chunks, but not the "FORM" mark or the
        // size field itself.
        be(out, 4 + c.size(), 4);
        out.insert(out.end(), form, form + 4);
        out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    // An 80-bit float: exponent 0x400E less the bias 0x3FFF is 15, and the mantissa starts with
    // 0xAC44, which at that exponent is 44,100.
    const std::array<std::uint8_t, 10> k44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    // The top bit is the sign, the exponent 0x3FFF stands for 2 to the power 0, and the mantissa
    // 0x80 is 1.0, so the rate is -1.
    const std::array<std::uint8_t, 10> kMinusOne = {0xBF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // Bytes computed from the index, so the content is the same in each run and a failure can be
    // repeated. The first byte is 0, so the buffer does not begin with a FORM mark.
    std::vector<std::uint8_t> noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    // Apart from the value under test the AIFF headers are plausible. The 64-bit case, for
    // example, holds the sound it claims: 100 frames of 2 channels at 8 bytes are 1,600 bytes.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {{"garbage-fmt.wav", wav(garbage, false)},
                 {"garbage-fmt-with-data.wav", wav(garbage, true)},
                 {"no-data.wav", wav(good, false)},
                 {"1000-channels.aiff", aiff("AIFF", 1000, 100, 16, k44100, 4000)},
                 {"64-bit.aiff", aiff("AIFF", 2, 100, 64, k44100, 1600)},
                 {"rate-minus-one.aif", aiff("AIFF", 2, 100, 16, kMinusOne, 400)},
                 {"no-ssnd.aiff", aiff("AIFF", 2, 25578, 16, k44100, std::nullopt)},
                 {"no-ssnd-aifc.aiff", aiff("AIFC", 2, 25578, 16, k44100, std::nullopt)},
                 {"noise.aif", noise},
                 {"noise.aiff", noise}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::write_bytes(d / c.name, c.bytes);
        auto id = f.cat.add_file(d / c.name);
        auto r = f.jobs.run_read_tags_job(id, std::nullopt);
        // These names end in the same extensions that are rescued when a read fails as invalid.
        // Here the failure is the no-audio one, so no record is made up from the path.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "failed to read tags from " + (d / c.name).string() + ": no decodable audio frame");
        EXPECT_EQ(f.cat.strings("SELECT COUNT(*) FROM staged_tags WHERE file_id = " + std::to_string(id))[0],
                  "0");
        // A file without audio is marked, unlike a path that is gone or is no regular file, whose
        // row stays "present".
        EXPECT_EQ(f.cat.strings("SELECT status FROM files WHERE id = " + std::to_string(id))[0], "error");
    }
    // The same file with a format and audio data is a track.
    velmora::test::write_bytes(d / "good.wav", wav(good, true));
    auto good_id = f.cat.add_file(d / "good.wav");
    ASSERT_TRUE(f.jobs.run_read_tags_job(good_id, std::nullopt));
    EXPECT_EQ(f.staged(good_id).sample_rate, 44100);
    EXPECT_EQ(f.staged(good_id).channels, 2);

    // Sizes that run past the end of the file count only what the file holds.
    auto wav_past_end = wav(good, true);
    // Grows the 48-byte file to 4,096 with zeros. The sound starts at byte 44, after the data
    // chunk's mark and size, which leaves 4,052 bytes of it.
    wav_past_end.resize(4096);
    // 12 bytes of RIFF header, 24 of fmt chunk and the 4-byte "data" mark come before the size.
    // The offset holds only for a 16-byte fmt body.
    constexpr std::size_t kDataSizeAt = 40;
    // Low byte first this gives 0x7FF0F0F0, about 2.1 billion bytes, far more than the file holds.
    for (int i = 0; i < 4; ++i) wav_past_end[kDataSizeAt + i] = i == 3 ? 0x7F : 0xF0;
    const std::pair<const char*, std::vector<std::uint8_t>> held[] = {
        // 4,052 bytes of 4-byte frames at 44.1 kHz: 22 ms, not 3 hours.
        {"data-past-end.wav", wav_past_end},
        // 24,000 frames said, 1,000 held.
        {"frames-past-ssnd.aiff", aiff("AIFF", 2, 24'000, 16, k44100, 4000)},
        {"ssnd-past-end.aif",
         [&] {
             auto b = aiff("AIFF", 2, 10'000'000, 16, k44100, 1764);
             // Counting back from the end: 1,764 bytes of sound, the 8 bytes of offset and block
             // size, then the 4-byte chunk size. Its first byte is the highest, so the size turns
             // from 0x000006EC into 0x7F0006EC.
             b[b.size() - 1764 - 8 - 4] = 0x7F;
             return b;
         }()},
    };
    // Durations are cut to whole milliseconds: 4,052 / 4 = 1,013 frames last 22.97 ms and 1,000
    // frames 22.68 ms, both giving 22. The last file holds 1,764 / 4 = 441 frames, exactly 10 ms.
    const std::int64_t durations[] = {22, 22, 10};
    for (std::size_t i = 0; i < std::size(held); ++i) {
        SCOPED_TRACE(held[i].first);
        velmora::test::write_bytes(d / held[i].first, held[i].second);
        auto id = f.cat.add_file(d / held[i].first);
        ASSERT_TRUE(f.jobs.run_read_tags_job(id, std::nullopt));
        EXPECT_EQ(f.staged(id).duration_ms, durations[i]);
        EXPECT_EQ(f.staged(id).sample_rate, 44100);
    }
}

TEST(IntegrationReadTagsJob, DrainWriterStagesCompletesAndLogsTheGateOnce) {
    Fixture f;
    auto p1 = velmora::test::make_plain_audio(f.cat.music, "one", "flac");
    auto p2 = velmora::test::make_plain_audio(f.cat.music, "two", "flac");
    auto id1 = f.cat.add_file(p1), id2 = f.cat.add_file(p2);
    // The results below name their jobs as 1 and 2, which relies on these being the first rows in
    // the table and numbered in the order they are inserted.
    f.cat.exec("INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status) VALUES (" +
               std::to_string(f.cat.folder_id) + ", " + std::to_string(id1) + ", '" + p1.string() +
               "', 'read_tags', 'running'), (" + std::to_string(f.cat.folder_id) + ", " +
               std::to_string(id2) + ", '" + p2.string() + "', 'read_tags', 'running')");
    auto o1 = f.jobs.run_read_tags_job_parallel(id1, std::nullopt);
    auto o2 = f.jobs.run_read_tags_job_parallel(id2, std::nullopt);
    ASSERT_TRUE(o1 && o2);
    // Clears what the reads logged, so the count at the end covers the writer alone.
    test::Events::clear();
    // Each result is finished in a call and a transaction of its own. The gate event must still
    // come once, so the job object has to remember across calls that it logged it for this folder.
    for (auto [job, o] : {std::pair{1, &*o1}, std::pair{2, &*o2}}) {
        auto w = f.cat.lib->write_conn();
        auto tx = db::Transaction::begin(w.conn());
        const std::string json = encode_staged_track_tags(o->record);
        const ReadTagsJobs::FinishedRead read{job, f.cat.folder_id, o, json};
        ASSERT_TRUE(f.jobs.finish_read_tags_jobs(w.conn(), std::span(&read, 1)));
        // `finish_read_tags_jobs` works inside the caller's transaction and leaves the commit to
        // it, so staged rows and job states become visible together.
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM staged_tags"), 2);
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'"), 2);
    EXPECT_EQ(test::Events::matching("folder materialize gate").size(), 1u);
}

// Many results at once (more than one statement's worth of rows, and a few
// left over) leave the catalog as one at a time would: every file staged with
// its own tags, every job complete, an open skip of a read file resolved, and
// a file named twice keeping its later tags.
TEST(IntegrationReadTagsJob, DrainWriterStagesManyResultsAsOneAtATimeWould) {
    Fixture f;
    constexpr int kFiles = 19;
    std::vector<std::int64_t> ids;
    std::vector<ReadTagsOutcome> outcomes;
    std::string jobs_sql;
    for (int i = 0; i < kFiles; ++i) {
        auto p = velmora::test::make_plain_audio(f.cat.music, "file " + std::to_string(i), "flac");
        ids.push_back(f.cat.add_file(p));
        jobs_sql += (i ? ", (" : "(") + std::to_string(f.cat.folder_id) + ", " + std::to_string(ids.back()) +
                    ", 'read_tags', 'running')";
        auto o = f.jobs.run_read_tags_job_parallel(ids.back(), std::nullopt);
        ASSERT_TRUE(o);
        outcomes.push_back(std::move(*o));
    }
    f.cat.exec("INSERT INTO scan_jobs (folder_id, file_id, job_type, status) VALUES " + jobs_sql);
    // Opens a skip for the file at index 3 under its display path. Finishing that file's read has
    // to find the skip by the same path and resolve it.
    ASSERT_TRUE(db::record_scan_skip(*f.cat.lib, std::nullopt, db::display_path(outcomes[3].path), "tag_read",
                                     "earlier failure", db::ScanSkipCategory::TagError));
    // A second result for the file at index 5, with the same file id and a different title, to put
    // a duplicate inside one batch.
    ReadTagsOutcome again = outcomes[5];
    again.record.title = "Read again";
    std::vector<std::string> json;
    std::vector<ReadTagsJobs::FinishedRead> reads;
    for (int i = 0; i < kFiles; ++i) json.push_back(encode_staged_track_tags(outcomes[i].record));
    json.push_back(encode_staged_track_tags(again.record));
    // Each entry points into `outcomes`, so that vector must not grow or move from here until the
    // batch is written. Job ids are the index plus one, following the insert order.
    for (int i = 0; i < kFiles; ++i) reads.push_back({i + 1, f.cat.folder_id, &outcomes[i], json[i]});
    // Job 6 belongs to index 5, so the batch names this job and its file twice. Being last, this
    // entry is the one whose tags must remain.
    reads.push_back({6, f.cat.folder_id, &again, json.back()});
    test::Events::clear();
    {
        auto w = f.cat.lib->write_conn();
        auto tx = db::Transaction::begin(w.conn());
        ASSERT_TRUE(f.jobs.finish_read_tags_jobs(w.conn(), reads));
        ASSERT_TRUE(tx->commit());
    }
    // 20 results for 19 files leave 19 rows: the duplicate replaces its row and does not fail the
    // batch.
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM staged_tags"), kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(f.staged(ids[i]), i == 5 ? again.record : outcomes[i].record) << i;
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'"), kFiles);
    EXPECT_EQ(f.cat.count("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
    EXPECT_EQ(test::Events::matching("folder materialize gate").size(), 1u);
}

TEST(IntegrationReadTagsJob, StuckReadsTimeOutAndTheFolderStopsStartingThreads) {
    test::Catalog cat;
    TagScanState state;
    scanner::HelperLimits one_stuck = kProbeLimits;
    // With room for one unfinished read per source, the first stuck file uses up the folder's
    // allowance, and the next read of the same folder has to be refused.
    one_stuck.max_outstanding_per_source = 1;
    scanner::HelperThreads probes(kProbeThreadName, one_stuck);
    // Declared after `probes`, so on an early return the promise goes first. Dropping an unset
    // promise makes its future ready, which lets a blocked reader go before the helpers are torn
    // down.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    ReadTagsJobs jobs(*cat.lib, state, probes, ReadTagsTimings{.read_timeout = std::chrono::seconds(1)},
                      [gate](const fs::path& p, TagWarningSession*) -> db::LibResult<StagedTrackTags> {
                          // Blocks as a dead disk would. The lambda holds its own copy of the
                          // shared future, so the wait stays valid in a reader that the job has
                          // already given up on.
                          gate.wait();
                          return std::unexpected(tag_read_error(p, "late"));
                      });
    velmora::test::write_bytes(cat.music / "a.flac", {1});
    velmora::test::write_bytes(cat.music / "b.flac", {1});
    auto a = cat.add_file(cat.music / "a.flac"), b = cat.add_file(cat.music / "b.flac");
    test::Events::clear();
    auto stuck = jobs.run_read_tags_job(a, std::nullopt);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(stuck.error().text().ends_with(": tag read timed out after 1s")) << stuck.error().text();
    // The code lets callers recognise a timeout without reading the text.
    EXPECT_EQ(stuck.error().code(), scanner::kIoTimedOutCode);
    auto warn = test::Events::matching("tag read timed out — file skipped");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].fields["network"], "false");
    // The timed-out file is marked, since its own read failed.
    EXPECT_EQ(cat.strings("SELECT status FROM files WHERE id = " + std::to_string(a))[0], "error");
    // The reader of `a` is still waiting at the gate and still counts as outstanding. File `b` is
    // turned away before any read, so nothing is known against it and its row stays "present".
    auto refused = jobs.run_read_tags_job(b, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("still blocked"), std::string::npos) << refused.error().text();
    EXPECT_EQ(cat.strings("SELECT status FROM files WHERE id = " + std::to_string(b))[0], "present");
    // Lets the blocked reader finish before the objects it works with are destroyed.
    release.set_value();
}

// A run read ahead on one thread answers each job as its own read would; a
// file the run cannot read ahead is left to the caller's own read.
TEST(IntegrationReadTagsJob, ARunReadAheadAnswersAsOwnReadsOnOneThread) {
    Fixture f;
    fs::path album = f.cat.music / "Ahead";
    auto [tagged, bare] = f.tagged_and_bare(album, "mp3");
    fs::create_directories(album / "dir.flac");
    // A mix of cases: a readable file by id, one named by path alone, a folder that is refused,
    // and an id with no row in the catalog.
    const std::vector<std::optional<std::int64_t>> ids = {f.cat.add_file(tagged), std::nullopt,
                                                          f.cat.add_file(album / "dir.flac"), 999'999};
    std::vector<AheadRead> reads = {
        {ids[0], {}, {}}, {std::nullopt, bare.string(), {}}, {ids[2], {}, {}}, {ids[3], {}, {}}};
    // The second read carries no id, so the row must exist before the run starts for the path to
    // lead to it.
    f.cat.add_file(bare);
    auto run = f.jobs.start_read_ahead(reads);
    ASSERT_TRUE(run);
    std::vector<std::optional<std::expected<ReadTagsOutcome, ReadTagsFailure>>> ahead;
    for (std::size_t i = 0; i < reads.size(); ++i) ahead.push_back(f.jobs.take_read_ahead(*run, i, nullptr));
    // Checked before the comparison reads below, which start on the same helpers and could raise
    // the count.
    EXPECT_EQ(f.probes.threads_started(), 1u);
    ASSERT_FALSE(ahead[3].has_value());  // no such file: left to its own read, which says so
    EXPECT_FALSE(f.jobs.run_read_tags_job_parallel(ids[3], std::nullopt));
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(ahead[i].has_value()) << i;
        // Reads the same file again the ordinary way and compares outcome, record or error, and
        // the mark flag. Whether a file was read ahead must make no difference to the caller.
        auto own = f.jobs.run_read_tags_job_parallel(reads[i].file_id, reads[i].file_path);
        ASSERT_EQ(ahead[i]->has_value(), own.has_value()) << i;
        if (own) {
            EXPECT_EQ((*ahead[i])->file_id, own->file_id);
            EXPECT_EQ(encode_staged_track_tags((*ahead[i])->record), encode_staged_track_tags(own->record));
        } else {
            EXPECT_EQ(ahead[i]->error().error.text(), own.error().error.text());
            EXPECT_EQ(ahead[i]->error().mark_file, own.error().mark_file);
        }
    }
    EXPECT_EQ((*ahead[0])->record.title, std::optional<std::string>("Real"));
    EXPECT_EQ(ahead[2]->error().error.text(),
              "failed to read tags from " + (album / "dir.flac").string() + ": path is not a regular file");
}

// A run none of whose files can be read ahead gets no run ahead: each job
// is read on its own and fails as it would.
TEST(IntegrationReadTagsJob, ARunWithNothingToReadAheadIsReadOneByOne) {
    Fixture f;
    ReadTagsJobHandler handler(f.jobs);
    const std::vector<jobs::ScanJob> run = {{.id = 1, .job_type = "read_tags", .file_id = 999'998},
                                            {.id = 2, .job_type = "read_tags", .file_id = 999'999}};
    // Both ids have no catalog row, so nothing is left to read and the handler returns null.
    // Callers must take that as a normal answer and pass it on.
    EXPECT_EQ(handler.read_ahead(run), nullptr);
    std::atomic<bool> abandon{false};
    // Called with a null run, `work_ahead` has to do the job's own read. The failure it reports is
    // compared in text and code with a direct read of the same id.
    auto r = handler.work_ahead(run[0], abandon, nullptr);
    ASSERT_TRUE(std::holds_alternative<jobs::HandlerFailure>(r));
    const auto own = f.jobs.run_read_tags_job_parallel(999'998, std::nullopt).error().error;
    EXPECT_EQ(std::get<jobs::HandlerFailure>(r).text, own.text());
    EXPECT_EQ(std::get<jobs::HandlerFailure>(r).code, own.code());
}

// A read that outlives its limit times out as its own read would; the
// run's files behind it are left to reads of their own, and a stopped run
// starts no further read.
TEST(IntegrationReadTagsJob, AStuckReadAheadTimesOutAndAStoppedRunReadsNoFurther) {
    test::Catalog cat;
    TagScanState state;
    scanner::HelperThreads probes{kProbeThreadName, kProbeLimits};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Atomic because the extractor changes them on helper threads while the test reads them.
    // `b_started` counts reads that reached the gate, `reads_done` those that got past it.
    std::atomic<int> reads_done{0}, b_started{0};
    ReadTagsJobs jobs(*cat.lib, state, probes, ReadTagsTimings{.read_timeout = std::chrono::seconds(1)},
                      [gate, &reads_done, &b_started](const fs::path& p,
                                                      TagWarningSession*) -> db::LibResult<StagedTrackTags> {
                          if (p.stem() == "b") {
                              ++b_started;
                              gate.wait();
                          }
                          ++reads_done;
                          StagedTrackTags t;
                          t.title = p.stem().string();
                          return t;
                      });
    std::vector<AheadRead> reads;
    for (const char* n : {"a", "b", "c"}) {
        velmora::test::write_bytes(cat.music / (std::string(n) + ".flac"), {1});
        reads.push_back({cat.add_file(cat.music / (std::string(n) + ".flac")), {}, {}});
    }
    test::Events::clear();
    auto run = jobs.start_read_ahead(reads);
    ASSERT_TRUE(run);
    auto a = jobs.take_read_ahead(*run, 0, nullptr);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->record.title, std::optional<std::string>("a"));
    // The files are read in the order given, so by now the single reader is held at the gate by
    // `b` and this call waits until the limit runs out.
    auto b = jobs.take_read_ahead(*run, 1, nullptr);
    ASSERT_TRUE(b && !*b);
    EXPECT_TRUE(b->error().error.text().ends_with(": tag read timed out after 1s"))
        << b->error().error.text();
    EXPECT_EQ(b->error().error.code(), scanner::kIoTimedOutCode);
    EXPECT_TRUE(b->error().mark_file);
    EXPECT_EQ(test::Events::matching("tag read timed out — file skipped").size(), 1u);
    // The run's reader is still stuck in `b`, so it has no answer for `c`. An empty result means
    // "read it yourself" and is not a failure, which is why the next call can succeed.
    EXPECT_FALSE(jobs.take_read_ahead(*run, 2, nullptr).has_value());
    auto c = jobs.run_read_tags_job_parallel(*reads[2].file_id, std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->record.title, std::optional<std::string>("c"));

    // Stopped while its first read hangs: once that read returns, nothing follows.
    auto stopped = jobs.start_read_ahead({reads[1], reads[0], reads[2]});
    ASSERT_TRUE(stopped);
    // The count is 2 because the reader that timed out earlier is still at the gate beside the new
    // one. Waiting for it makes sure the stop arrives during the first read and not before the run
    // has begun.
    ASSERT_TRUE(velmora::test::eventually([&] { return b_started.load() == 2; }));
    ReadTagsJobs::stop_read_ahead(*stopped);
    // Safe to take as a baseline because both readers are held at the gate: `a` and `c` have been
    // read once each, so it is 2 and must end at 4.
    const int before = reads_done.load();
    release.set_value();
    const std::string source = "folder:" + std::to_string(cat.folder_id);
    // Helpers are counted per source, here the folder. Once none is outstanding, the counters are
    // final and no reader still uses the variables the extractor refers to.
    ASSERT_TRUE(velmora::test::eventually([&] { return probes.outstanding(source) == 0; }));
    EXPECT_EQ(reads_done.load(), before + 2);  // the two reads of b, nothing after
    // Index 1 is `a`, which reads without trouble, so an empty result shows that the stop kept it
    // from being read.
    EXPECT_FALSE(jobs.take_read_ahead(*stopped, 1, nullptr).has_value());
}

}  // namespace
}  // namespace velmora::engine::tags

namespace velmora::engine::tags {
namespace {

// A scan over a catalog of one file.
struct IntegrationTagReading : ::testing::Test {
    test::Catalog cat;
    scanner::ScanProgress progress;
    // Given the library and `progress`, so it has to be declared after both.
    TagReading reading{*cat.lib, progress};
    // The file carries no tags, so its folder "A" becomes the album title that the last check of
    // the first test looks for.
    std::filesystem::path p = velmora::test::make_plain_audio(cat.music / "A", "one", "flac");
    std::int64_t id = cat.add_file(p);

    // Opens a scan before each test body, so the tests begin inside a running scan.
    void SetUp() override { reading.on_scan_start(); }
};

TEST_F(IntegrationTagReading, ScanHooksResetTheSessionAndTheFolderView) {
    ASSERT_TRUE(reading.jobs().run_read_tags_job(id, std::nullopt));
    EXPECT_TRUE(reading.state().has_snapshot(p.string()));
    // One warning of class "c" gives the end of the scan something to sum up. The events are
    // cleared next, so the summary must come from `on_scan_end`.
    reading.state().warnings().record_tag_warning("c", std::nullopt, "d");
    test::Events::clear();
    reading.on_scan_end();
    EXPECT_EQ(test::Events::matching("tag_warn_summary class=c count=1").size(), 1u);
    // The scan's folder view goes with it; a folder scan starts from none.
    EXPECT_FALSE(reading.state().has_snapshot(p.string()));
    // Fills the view again after the scan has ended, to show that the start of a folder scan
    // clears it as well.
    ASSERT_TRUE(reading.jobs().run_read_tags_job(id, std::nullopt));
    EXPECT_TRUE(reading.state().has_snapshot(p.string()));
    reading.on_folder_scan_start();
    EXPECT_FALSE(reading.state().has_snapshot(p.string()));
    // Dropping the folder view does not touch the staged rows in the catalog, so they can still be
    // turned into albums. The file was read twice but counts as one row.
    auto stats = reading.materializer().materialize_staged_on_startup();
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->staged_rows, 1u);
    EXPECT_EQ(cat.strings("SELECT title FROM albums")[0], "A");
}

// The end of a scan that walked or read tags gives the heap back (the
// threads of its readers and writers freed the most); one that did neither
// freed little and pays for no give-back.
TEST_F(IntegrationTagReading, ScanEndGivesTheHeapBackAfterAWalkOrTagReads) {
    struct Case {
        const char* name;
        bool read_tags;
        std::uint64_t walked_entries;
        std::uint64_t give_backs;
    };
    for (const Case c :
         {Case{"tags read", true, 0, 1}, Case{"walked", false, 3, 1}, Case{"neither", false, 0, 0}}) {
        SCOPED_TRACE(c.name);
        // `SetUp` has already started a scan; starting one again for each case clears what the
        // case before left behind. Otherwise the tag read of the first case could count for
        // "neither".
        reading.on_scan_start();
        progress.reset();
        if (c.read_tags) {
            ASSERT_TRUE(reading.jobs().run_read_tags_job(id, std::nullopt));
        }
        // Sets the walk's counter directly, since the decision at the end of the scan rests on
        // this number and no real walk is needed.
        progress.counters().entries_seen = c.walked_entries;
        // The count keeps running across cases, so the test compares the difference around
        // `on_scan_end` and not the total.
        const auto before = core::heap_give_backs();
        reading.on_scan_end();
        EXPECT_EQ(core::heap_give_backs() - before, c.give_backs);
    }
}

}  // namespace
}  // namespace velmora::engine::tags
