// One staged record per audio file, over every format tag reading supports,
// from files made by the Debian tools; broken files fail cleanly.
#include "engine/tags/extract.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "engine/tags/warn_session.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;
using velmora::test::TagStyle;

// The tag set most cases write. Expect's defaults are this set as extraction reads it: the artist
// string splits into two names, "3/12" into track 3 of 12, "1/2" into disc 1 of 2, and the date
// gives the year 2001. A change here needs the same change there.
const velmora::test::AudioTags kFull = {
    {"title", "Song One"},  {"artist", "Artist A; Artist B"},
    {"album", "Album X"},   {"album_artist", "Album Artist"},
    {"track", "3/12"},      {"disc", "1/2"},
    {"date", "2001-05-02"}, {"genre", "Rock"},
    {"compilation", "1"},
};

struct Expect {
    std::optional<std::string> title = "Song One";
    std::vector<std::string> artists = {"Artist A", "Artist B"};
    std::optional<std::string> album = "Album X";
    std::optional<std::string> album_artist = "Album Artist";
    std::optional<std::int64_t> track = 3, track_total = 12, disc = 1, disc_total = 2, year = 2001;
    std::vector<std::string> genres = {"Rock"};
    bool compilation = true;
    std::optional<std::int64_t> duration_ms = 1000;  // within kSlackMs
    std::optional<std::int64_t> sample_rate = 44100, bit_depth = 16, channels = 2;
    std::string container;
    bool is_dsd = false;
};

// Lossy encoders pad the audio to whole frames, so durations are compared with a tolerance in both
// directions. For 1000 ms, 880 to 1120 passes, ends included.
constexpr std::int64_t kSlackMs = 120;

// `make` builds the file when the test loop calls it, not when the list is built, so each file
// lands in a directory named after its case and a fixture failure shows up under that case's
// trace.
struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dir)> make;
    Expect expect;
};

// The audio must exist before the tags are written into it. The stem "t" is fixed, so callers that
// want several files of one extension pass different directories.
fs::path tagged(const fs::path& dir, const std::string& ext, TagStyle style,
                const velmora::test::AudioTags& tags = kFull) {
    auto p = velmora::test::make_plain_audio(dir, "t", ext);
    velmora::test::write_tags(p, style, tags);
    return p;
}

// A lossy codec stores no sample width, so the bit depth has to come back empty rather than as a
// decoder's output width.
Expect lossy(std::string container) {
    Expect e;
    e.bit_depth = std::nullopt;
    e.container = std::move(container);
    return e;
}
// Keeps the 16-bit default: these formats store the samples exactly, so their width is a fact of
// the file.
Expect lossless(std::string container) {
    Expect e;
    e.container = std::move(container);
    return e;
}

// Builds the table for the format test. Cases start from lossy(), lossless() or a plain Expect,
// and clear the fields that the tag format cannot hold or that the written tags leave out.
std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back(
        {"flac_vorbis", [](auto& d) { return tagged(d, "flac", TagStyle::Vorbis); }, lossless("flac")});
    // The same MP3 audio under three tag styles has to give one and the same record, so a
    // difference points at the tag mapping and not at the audio.
    c.push_back({"mp3_id3v23", [](auto& d) { return tagged(d, "mp3", TagStyle::Id3v23); }, lossy("mp3")});
    c.push_back({"mp3_id3v24", [](auto& d) { return tagged(d, "mp3", TagStyle::Id3v24); }, lossy("mp3")});
    c.push_back({"mp3_ape", [](auto& d) { return tagged(d, "mp3", TagStyle::Ape); }, lossy("mp3")});
    {
        // An ID3v1 tag is a fixed 128-byte record with no room for an album artist, a disc, a
        // track total or a compilation flag, so those expectations are cleared. The genre is
        // cleared because the tags below do not set one.
        Expect e = lossy("mp3");
        e.artists = {"Artist A"};
        e.album_artist.reset();
        e.track_total.reset();
        e.disc.reset();
        e.disc_total.reset();
        e.genres.clear();
        e.compilation = false;
        c.push_back({"mp3_id3v1",
                     [](auto& d) {
                         return tagged(d, "mp3", TagStyle::Id3v1,
                                       {{"title", "Song One"},
                                        {"artist", "Artist A"},
                                        {"album", "Album X"},
                                        {"year", "2001"},
                                        {"track", "3"}});
                     },
                     e});
    }
    {
        // Tags written by a separate command line tool, which checks the reader against another
        // writer's frames. The genre is passed as number 17, which is Rock in the ID3v1 genre
        // list, so the default {"Rock"} stays and the number has to come back as a name.
        Expect e = lossy("mp3");
        e.artists = {"Artist A"};
        e.album_artist.reset();
        e.disc.reset();
        e.disc_total.reset();
        e.compilation = false;
        c.push_back({"mp3_id3v2_tool",
                     [](auto& d) {
                         auto p = velmora::test::make_plain_audio(d, "t", "mp3");
                         auto r = velmora::test::run_tool({"id3v2", "-t", "Song One", "-a", "Artist A", "-A",
                                                           "Album X", "-T", "3/12", "-y", "2001", "-g", "17",
                                                           p.string()});
                         // Without this a failed tool would leave the file without the tags, and
                         // the case would fail later on a wrong title instead of on the tool's own
                         // message.
                         if (!r.ok()) throw std::runtime_error(r.err);
                         return p;
                     },
                     e});
    }
    c.push_back({"ogg_vorbis", [](auto& d) { return tagged(d, "ogg", TagStyle::Vorbis); }, lossy("ogg")});
    {
        Expect e = lossy("opus");
        e.sample_rate = 48000;  // Opus decodes at 48 kHz
        c.push_back({"opus_vorbis", [](auto& d) { return tagged(d, "opus", TagStyle::Vorbis); }, e});
    }
    // ALAC inside an MP4 container is lossless, hence the 16-bit depth. The expected container
    // name is "m4a", the same as the extension.
    c.push_back({"m4a_alac_atoms", [](auto& d) { return tagged(d, "m4a", TagStyle::Mp4); }, lossless("m4a")});
    c.push_back(
        {"wav_id3_chunk", [](auto& d) { return tagged(d, "wav", TagStyle::WavId3); }, lossless("wav")});
    {
        // The INFO tags written here hold a bare track number and no album artist, disc or
        // compilation flag. The genre is written, so unlike in the ID3v1 case its default stays.
        Expect e = lossless("wav");
        e.artists = {"Artist A"};
        e.album_artist.reset();
        e.track_total.reset();
        e.disc.reset();
        e.disc_total.reset();
        e.compilation = false;
        c.push_back({"wav_riff_info",
                     [](auto& d) {
                         return tagged(d, "wav", TagStyle::RiffInfo,
                                       {{"title", "Song One"},
                                        {"artist", "Artist A"},
                                        {"album", "Album X"},
                                        {"year", "2001"},
                                        {"genre", "Rock"},
                                        {"track", "3"}});
                     },
                     e});
    }
    c.push_back({"aiff_id3", [](auto& d) { return tagged(d, "aiff", TagStyle::AiffId3); }, lossless("aiff")});
    c.push_back({"wavpack_ape", [](auto& d) { return tagged(d, "wv", TagStyle::Ape); }, lossless("wv")});
    c.push_back({"musepack_ape", [](auto& d) { return tagged(d, "mpc", TagStyle::Ape); }, lossy("mpc")});
    {
        // DSD stores one bit per sample at a very high rate: 2822400 is 64 times 44100. The tag
        // built below has no date or genre frame, so both are expected empty, while duration and
        // channels keep the defaults.
        Expect e;
        e.container = "dsf";
        e.is_dsd = true;
        e.sample_rate = 2822400;
        e.bit_depth = 1;
        e.year.reset();
        e.genres.clear();
        e.artists = {"Artist A"};
        c.push_back({"dsf_id3",
                     [](auto& d) {
                         using velmora::test::id3_text;
                         // The compilation frame holds " Yes " with blanks around it, and
                         // `compilation` stays true in the expectation, so the flag must be read
                         // from a padded, mixed-case word as well as from the "1" in kFull.
                         auto tag = velmora::test::id3v2_tag(3, {{"TIT2", id3_text("Song One")},
                                                                 {"TPE1", id3_text("Artist A")},
                                                                 {"TALB", id3_text("Album X")},
                                                                 {"TPE2", id3_text("Album Artist")},
                                                                 {"TRCK", id3_text("3/12")},
                                                                 {"TPOS", id3_text("1/2")},
                                                                 {"TCMP", id3_text(" Yes ")}});
                         return velmora::test::make_dsf(d / "t.dsf", {.id3 = tag});
                     },
                     e});
    }
    {
        // This file carries just an artist and a title, so the other tag fields must come back
        // empty and the compilation flag false.
        Expect e;
        e.container = "dff";
        e.is_dsd = true;
        e.sample_rate = 2822400;
        e.bit_depth = 1;
        e.artists = {"Artist A"};
        e.album.reset();
        e.album_artist.reset();
        e.track.reset();
        e.track_total.reset();
        e.disc.reset();
        e.disc_total.reset();
        e.year.reset();
        e.genres.clear();
        e.compilation = false;
        // Follows from the size passed below: 1411200 bytes are 11289600 bits, which is 5644800
        // for each of two channels, and at 2822400 bits per second that lasts 2 seconds. Change
        // dsd_bytes and this value together.
        e.duration_ms = 2000;
        c.push_back({"dff_diin",
                     [](auto& d) {
                         return velmora::test::make_dff(
                             d / "t.dff", {.dsd_bytes = 1411200, .artist = "Artist A", .title = "Song One"});
                     },
                     e});
    }
    return c;
}

TEST(IntegrationExtract, EveryFormatGivesItsTagsAndFacts) {
    velmora::test::TempEnv env;
    // One session collects the warnings of the whole loop. This test does not look at them; it
    // compares the records.
    TagWarningSession warnings;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        fs::path dir = env.root() / c.name;
        fs::create_directories(dir);
        fs::path file = c.make(dir);
        auto r = extract_track_metadata(file, &warnings);
        // An assertion and not an expectation, because the lines below dereference `r`. A failure
        // here ends the test, so the cases after it do not run.
        ASSERT_TRUE(r) << r.error().text();
        const Expect& e = c.expect;
        EXPECT_EQ(r->title, e.title);
        EXPECT_EQ(r->artists, e.artists);
        EXPECT_EQ(r->album, e.album);
        EXPECT_EQ(r->album_artist, e.album_artist);
        EXPECT_EQ(r->track_number, e.track);
        EXPECT_EQ(r->track_total, e.track_total);
        EXPECT_EQ(r->disc_number, e.disc);
        EXPECT_EQ(r->disc_total, e.disc_total);
        EXPECT_EQ(r->year, e.year);
        EXPECT_EQ(r->genres, e.genres);
        EXPECT_EQ(r->is_compilation, e.compilation);
        // Both sides must agree on whether there is a duration before either is dereferenced.
        // After this, checking `e.duration_ms` alone is enough.
        ASSERT_EQ(r->duration_ms.has_value(), e.duration_ms.has_value());
        if (e.duration_ms) {
            EXPECT_LE(std::llabs(*r->duration_ms - *e.duration_ms), kSlackMs) << *r->duration_ms;
        }
        EXPECT_EQ(r->sample_rate, e.sample_rate);
        EXPECT_EQ(r->bit_depth, e.bit_depth);
        EXPECT_EQ(r->channels, e.channels);
        EXPECT_EQ(r->container, std::optional<std::string>(e.container));
        // For these formats the codec has the same name as the container, even for ALAC in "m4a".
        EXPECT_EQ(r->codec, r->container);
        EXPECT_EQ(r->is_dsd, e.is_dsd);
        // A DSD file reports its rate twice, as sample rate and as DSD rate. For PCM and lossy
        // files the DSD rate has to be empty.
        EXPECT_EQ(r->dsd_rate, e.is_dsd ? e.sample_rate : std::nullopt);
        // Holds also where no album artist was written, as in the ID3v1 case: the field stays
        // empty there and is not filled from the artist. The lenient RIFF reader tested further
        // down does fill it.
        EXPECT_FALSE(r->album_artist_is_synthetic);
    }
}

TEST(IntegrationExtract, BrokenFilesFailCleanlyOrFallBack) {
    velmora::test::TempEnv env;
    TagWarningSession warnings;
    fs::path d = env.root();
    // Cuts the file in place and hands the path back, so calls can nest inside the table. The
    // minimum keeps resize from growing a file that is already shorter than `n`.
    auto truncate_to = [](const fs::path& p, std::size_t n) {
        auto bytes = velmora::test::read_bytes(p);
        bytes.resize(std::min(n, bytes.size()));
        velmora::test::write_bytes(p, bytes);
        return p;
    };
    // `error` is a part of the expected message, searched for anywhere in the text, since the full
    // message may also carry the path.
    struct Broken {
        fs::path file;
        std::string error;  // empty: the read succeeds
    };
    fs::create_directories(d / "dir.flac");
    // Opening a FIFO for reading normally blocks until a writer appears. If extraction opened
    // these by their extension before checking the file type, the test would hang instead of fail.
    for (const char* fifo : {"pipe.flac", "pipe.wav"}) ASSERT_EQ(::mkfifo((d / fifo).c_str(), 0600), 0);
    // The files are made while this list is initialised, in the order written, so d.dff exists
    // when it is read back below. The DSF cut at 40 bytes keeps its 28-byte first chunk and 12
    // bytes of the format chunk, which is too little to describe the audio.
    std::vector<Broken> broken = {
        {truncate_to(tagged(d / "a", "flac", TagStyle::Vorbis), 30), "failed to read tags from"},
        {truncate_to(tagged(d / "b", "m4a", TagStyle::Mp4), 0), "failed to read tags from"},
        {truncate_to(velmora::test::make_dsf(d / "c.dsf", {}), 40), kDsdUnreadable},
        {velmora::test::make_dff(d / "d.dff", {}), ""},
        {d / "dir.flac", "path is not a regular file"},
        // Refused by what they are, not waited on for a writer that never comes.
        {d / "pipe.flac", "path is not a regular file"},
        {d / "pipe.wav", "path is not a regular file"},
        {d / "missing.mp3", "I/O error at"},
        {truncate_to(tagged(d / "e", "mp3", TagStyle::Id3v24), 200), "no decodable audio frame"},
        {truncate_to(tagged(d / "f", "ogg", TagStyle::Vorbis), 60), "failed to read tags from"},
        // Cut inside its fmt chunk: no format, no audio.
        {truncate_to(tagged(d / "g", "wav", TagStyle::WavId3), 20), "no decodable audio frame"},
    };
    // A DSDIFF form of another type is not a DSD file.
    auto dff = velmora::test::read_bytes(d / "d.dff");
    // A DSDIFF file opens with a 4-byte chunk id and an 8-byte size, so the form type sits at
    // offset 12. Overwriting those four bytes leaves the sizes valid. The result goes to a new
    // name because d.dff itself is expected to read well.
    std::memcpy(dff.data() + 12, "XXXX", 4);
    velmora::test::write_bytes(d / "h.dff", dff);
    broken.push_back({d / "h.dff", kDsdUnreadable});
    for (const auto& b : broken) {
        SCOPED_TRACE(b.file.string());
        auto r = extract_track_metadata(b.file, &warnings);
        if (b.error.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            // Must stop here on an unexpected success, since error() is used on the next line.
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(b.error), std::string::npos) << r.error().text();
        }
    }
}

// The lenient readers take over on the code of what failed: the same broken
// file fails the same way in a folder whose name holds the words of a
// decoding or RIFF failure.
TEST(IntegrationExtract, FallbacksFollowTheFailuresCodeNotItsPath) {
    velmora::test::TempEnv env;
    TagWarningSession warnings;
    // What follows the file's name in the error, and the error's code.
    auto failure_of = [&](const fs::path& dir, const char* ext, TagStyle style, std::size_t keep) {
        fs::create_directories(dir);
        // The extension doubles as a subdirectory, so the MP3 and the WAV of one folder stay
        // apart.
        auto p = tagged(dir / ext, ext, style);
        auto bytes = velmora::test::read_bytes(p);
        bytes.resize(std::min(keep, bytes.size()));
        velmora::test::write_bytes(p, bytes);
        auto r = extract_track_metadata(p, &warnings);
        EXPECT_FALSE(r) << p;
        // The macro above only records the failure: the ASSERT forms need a function returning
        // void, and this lambda returns a pair. The empty pair avoids calling error() on a
        // success.
        if (r) return std::pair<std::string, std::string>{};
        const std::string text = r.error().text();
        const std::string name = p.filename().string();
        // Cutting after the last occurrence of the file name removes the folder from the
        // comparison, so ".../UTF-16 rips/mp3/<name>: message" and ".../plain/mp3/<name>: message"
        // both leave ": message". This relies on the error text containing the file name.
        return std::pair{text.substr(text.rfind(name) + name.size()), r.error().code()};
    };
    // The baseline comes from a folder with a neutral name. Its cut lengths must match those in
    // the loop, or the failures would differ for reasons other than the folder.
    const auto plain_mp3 = failure_of(env.root() / "plain", "mp3", TagStyle::Id3v24, 200);
    const auto plain_wav = failure_of(env.root() / "plain", "wav", TagStyle::WavId3, 20);
    for (const char* folder :
         {"UTF-16 rips", "byte order mark", "invalid characters", "riff info", "wav: x"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(failure_of(env.root() / folder, "mp3", TagStyle::Id3v24, 200), plain_mp3);
        EXPECT_EQ(failure_of(env.root() / folder, "wav", TagStyle::WavId3, 20), plain_wav);
    }
    // Pins the baseline itself. If the files were read successfully, failure_of would return equal
    // empty pairs and the comparisons above would hold without proving anything.
    EXPECT_EQ(plain_mp3.first, std::string(": ") + kNoAudioFrames);
    EXPECT_EQ(plain_wav.first, std::string(": ") + kNoAudioFrames);
}

// Maps a tag library's message to an error code. The mixed-case rows show that letter case does
// not matter, and the last row that text matching no pattern gives an empty code.
TEST(TagReaderTextCode, ReadsTheLibrarysTextOnce) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"Invalid characters in frame", kTagInvalidCharactersCode},
        {"bad Byte Order Mark", kTagTextDecodingCode},
        {"UTF-16 error", kTagTextDecodingCode},
        {"text decoding failed", kTagTextDecodingCode},
        {"RIFF INFO chunk truncated", kWavStructureCode},
        {"Malformed frame header", db::kTagParseCode},
        {"invalid year '20x4'", db::kTagParseCode},
        {"ID3 parse error at offset 10", db::kTagParseCode},
        // A lenient reader's code comes first: that reader may still read it.
        {"malformed frame: invalid characters", kTagInvalidCharactersCode},
        {"no tag", ""},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(tag_reader_text_code(text), code) << text;
}

TEST(IntegrationExtract, MalformedRiffInfoGoesToTheLenientReaderWithOneWarning) {
    velmora::test::TempEnv env;
    TagWarningSession warnings;
    auto p = velmora::test::make_plain_audio(env.root(), "bad", "wav");
    // The second item's id has a NUL in the middle, which makes it malformed. The explicit length
    // 4 is needed because a string built from the bare literal would end at "I".
    velmora::test::write_tags(p, TagStyle::RiffInfo,
                              {{"title", "  Song  "},
                               {std::string("I\0AM", 4), "junk"},
                               {"artist", "Artist A"},
                               {"year", "May 2004"},
                               {"track", "3/12"}});
    auto r = extract_track_metadata(p, &warnings);
    ASSERT_TRUE(r) << r.error().text();
    // The lenient reader trims the blanks around a value and, below, finds the year inside "May
    // 2004".
    EXPECT_EQ(r->title, std::optional<std::string>("Song"));
    EXPECT_EQ(r->artists, std::vector<std::string>{"Artist A"});
    EXPECT_EQ(r->year, 2004);
    // This reader takes no number from "3/12", whereas the ordinary readers in the format test
    // split the same text into 3 and 12.
    EXPECT_FALSE(r->track_number.has_value());
    // No album artist was written. It is copied from the artist, and the flag on the next line
    // marks it as derived rather than read.
    EXPECT_EQ(r->album_artist, std::optional<std::string>("Artist A"));
    EXPECT_TRUE(r->album_artist_is_synthetic);
    EXPECT_EQ(r->sample_rate, 44100);
    EXPECT_EQ(r->container, std::optional<std::string>("wav"));
    // The warning is filed under its key: the count says how often it was raised, and the detail
    // says how many items were skipped.
    auto w = warnings.entry(kWavInvalidRiffInfoKey);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->count, 1u);
    EXPECT_EQ(w->first_detail, "skipped 1 malformed RIFF INFO item(s)");
}

// The MPEG audio of a file made by ffmpeg, without the ID3v2 tag it wrote.
std::vector<std::uint8_t> bare_mp3(const fs::path& dir, const std::string& name, int rate = 44100) {
    auto bytes = velmora::test::read_bytes(velmora::test::make_plain_audio(dir, name, "mp3", 1.0, rate));
    // The length test comes first so that the header bytes read below exist.
    if (bytes.size() > 10 && std::memcmp(bytes.data(), "ID3", 3) == 0) {
        // ID3v2 stores its size in four bytes of seven bits each, and the size leaves out the
        // 10-byte header. Bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so 267 bytes are erased.
        std::size_t size = (std::size_t{bytes[6]} << 21) | (std::size_t{bytes[7]} << 14) |
                           (std::size_t{bytes[8]} << 7) | bytes[9];
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(10 + size));
    }
    return bytes;
}

// Builds the body of an ID3v2 text frame: encoding byte 1 for UTF-16 with a byte-order mark, the
// little-endian mark, two bytes per character and a two-byte terminator. "A" becomes 01 FF FE 41
// 00 00 00. Widening with a zero byte is right for ASCII input only.
std::vector<std::uint8_t> utf16_text(const std::string& ascii) {
    std::vector<std::uint8_t> p = {1, 0xFF, 0xFE};
    for (char c : ascii) p.insert(p.end(), {static_cast<std::uint8_t>(c), 0});
    p.insert(p.end(), {0, 0});
    return p;
}

// A title in UTF-16 starts with a byte-order mark whose bytes look like an
// MPEG sync word; the rate and channels still come from the audio frames.
TEST(IntegrationExtract, Utf16TitlesDoNotChangeTheMp3Rate) {
    velmora::test::TempEnv env;
    TagWarningSession warnings;
    // Read as a frame header, FF FE puts the title's first letter where the rate bits are. 'A'
    // (0x41) would mean 44100, 'D' (0x44) 48000, 'H' (0x48) 32000 and 'L' (0x4C) a reserved value.
    // Crossing the titles with three real rates makes a wrong match show up as a wrong rate.
    for (int rate : {44100, 48000, 32000})
        for (std::string title : {"Apple", "Daylight", "Hello", "Lantern", "Tides", "Xylophone"}) {
            SCOPED_TRACE(title + " " + std::to_string(rate));
            auto audio = bare_mp3(env.root(), "src", rate);
            auto bytes =
                velmora::test::id3v2_tag(3, {{"TIT2", utf16_text(title)}, {"TPE1", utf16_text("Band")}});
            bytes.insert(bytes.end(), audio.begin(), audio.end());
            const fs::path p = env.root() / (title + ".mp3");
            velmora::test::write_bytes(p, bytes);
            auto r = extract_track_metadata(p, &warnings);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->title, std::optional<std::string>(title));
            EXPECT_EQ(r->sample_rate, rate);
            EXPECT_EQ(r->channels, 2);
        }
}

// Tags behind a tag that names nothing are read: APEv2 behind an ID3v2
// encoder note (as ffmpeg-based tools write them), APEv2 alone, ID3v1
// behind an empty APEv2.
TEST(IntegrationExtract, Mp3TagsBehindAnEncoderOnlyTagAreRead) {
    velmora::test::TempEnv env;
    TagWarningSession warnings;
    // Limited to fields that ID3v1 can hold too, so that one set of expectations fits the three
    // rows.
    const velmora::test::AudioTags tags = {
        {"title", "Song One"}, {"artist", "Artist A"}, {"album", "Album X"}, {"track", "3"}};
    struct Row {
        std::string name;
        bool encoder_id3v2;
        TagStyle style;
    } rows[] = {{"encoder_then_ape", true, TagStyle::Ape},
                {"ape_only", false, TagStyle::Ape},
                {"encoder_then_id3v1", true, TagStyle::Id3v1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // TSSE names the encoder and nothing else, so this ID3v2 tag is present and valid but has
        // no title, artist or album to offer.
        auto bytes = row.encoder_id3v2
                         ? velmora::test::id3v2_tag(3, {{"TSSE", velmora::test::id3_text("Lavf59.27.100")}})
                         : std::vector<std::uint8_t>{};
        // ffmpeg's own ID3v2 tag has to go first, or the "ape_only" row would have one in front as
        // well.
        auto audio = bare_mp3(env.root(), "src");
        bytes.insert(bytes.end(), audio.begin(), audio.end());
        const fs::path p = env.root() / (row.name + ".mp3");
        velmora::test::write_bytes(p, bytes);
        velmora::test::write_tags(p, row.style, tags);
        auto r = extract_track_metadata(p, &warnings);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->title, std::optional<std::string>("Song One"));
        EXPECT_EQ(r->artists, std::vector<std::string>{"Artist A"});
        EXPECT_EQ(r->album, std::optional<std::string>("Album X"));
        EXPECT_EQ(r->track_number, 3);
        EXPECT_EQ(r->sample_rate, 44100);
    }
}

// A FLAC file's Vorbis comment is its tag whenever it holds any field, even
// one the mapping does not read; only an empty one leaves an ID3v2 tag in
// front of the stream to be read.
TEST(IntegrationExtract, FlacVorbisCommentWinsOverId3v2UnlessEmpty) {
    velmora::test::TempEnv env;
    TagWarningSession warnings;
    // `title` and `album` are the expected results. Both are empty for the row whose comment
    // stays, although the ID3v2 tag has values for them: fields are not mixed from the two tags.
    struct Row {
        std::string name;
        bool empty_comment;
        std::optional<std::string> title, album;
    } rows[] = {{"encoder_comment", false, std::nullopt, std::nullopt},
                {"empty_comment", true, "Song One", "Album X"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path dir = env.root() / row.name;
        // sox leaves a comment field of its own in the Vorbis comment.
        auto p = velmora::test::make_plain_audio(dir, "t", "flac");
        // Emptied before the ID3v2 tag is added, so metaflac works on a file that still starts as
        // plain FLAC.
        if (row.empty_comment) {
            auto r = velmora::test::run_tool({"metaflac", "--remove-all-tags", p.string()});
            ASSERT_TRUE(r.ok()) << r.err;
        }
        velmora::test::write_tags(p, TagStyle::Id3v24, kFull);
        auto r = extract_track_metadata(p, &warnings);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->title, row.title);
        EXPECT_EQ(r->album, row.album);
    }
}

// Bytes that only carry an audio file's name are not a track.
TEST(IntegrationExtract, FilesWithoutAudioFramesAreReadErrors) {
    velmora::test::TempEnv env;
    TagWarningSession warnings;
    // Large enough that byte patterns resembling a frame sync turn up by chance, so a reader that
    // trusts a single match would take the noise for audio.
    std::vector<std::uint8_t> noise(200000);
    std::uint32_t x = 2463534242u;  // xorshift: the same bytes on every run
    for (auto& b : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low byte of the state. The seed must not be zero, because xorshift would then
        // yield zeros forever.
        b = static_cast<std::uint8_t>(x);
    }
    for (std::string ext : {"mp3", "ogg", "m4a"}) {
        SCOPED_TRACE(ext);
        const fs::path p = env.root() / ("noise." + ext);
        velmora::test::write_bytes(p, noise);
        auto r = extract_track_metadata(p, &warnings);
        ASSERT_FALSE(r) << "read as a track: rate " << r->sample_rate.value_or(0);
        // For "ogg" and "m4a" the searched text is empty, which matches any message: those two
        // must fail, but their wording is left open.
        EXPECT_NE(r.error().text().find(ext == "mp3" ? "no decodable audio frame" : ""), std::string::npos)
            << r.error().text();
    }
}

}  // namespace
}  // namespace velmora::engine::tags
