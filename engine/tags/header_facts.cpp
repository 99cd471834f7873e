#include "engine/tags/header_facts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/scanner/audio_header.hpp"
#include "engine/tags/byte_reader.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/text_util.hpp"

namespace velmora::engine::tags {

namespace {

constexpr std::uint64_t kDurationCap = 9'223'372'036'854'775'807ull;

bool ext_in(const std::filesystem::path& path, std::initializer_list<std::string_view> exts) {
    auto e = lower_extension(path.native());
    if (!e) return false;
    for (auto x : exts)
        if (*e == x) return true;
    return false;
}

bool id_is(const std::uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

// Values a WAV or AIFF header can hold for real audio: anything else is a
// broken or forged header read as numbers.
bool plausible_facts(const HeaderFacts& f, std::uint64_t min_bits = 1, std::uint64_t max_bits = 64) {
    return f.channels >= 1 && f.channels <= 64 && f.sample_rate >= 1000 && f.sample_rate <= 1'536'000 &&
           f.bit_depth >= min_bits && f.bit_depth <= max_bits;
}

// Milliseconds of `bytes` at `bytes_per_sec`, saturating.
std::uint64_t duration_of_bytes(std::uint64_t bytes, unsigned __int128 bytes_per_sec) {
    const unsigned __int128 d = static_cast<unsigned __int128>(bytes) * 1000 / bytes_per_sec;
    return d > kDurationCap ? kDurationCap : static_cast<std::uint64_t>(d);
}

// What the COMM chunk of an AIFF or AIFC says.
struct AiffComm {
    HeaderFacts facts;
    std::uint64_t frames = 0;
    bool uncompressed = true;
};

// The COMM body (at least 18 bytes read); nothing for an unreadable rate.
std::optional<AiffComm> parse_aiff_comm(std::span<const std::uint8_t> body, bool aifc) {
    AiffComm c;
    c.facts.channels = be16(body.data());
    c.frames = be32(body.data() + 2);
    c.facts.bit_depth = be16(body.data() + 6);
    auto rate = scanner::parse_extended_sample_rate(std::span<const std::uint8_t, 10>(body.data() + 8, 10));
    if (!rate) return std::nullopt;
    c.facts.sample_rate = *rate;
    if (aifc) {
        if (body.size() < 22) return std::nullopt;
        static constexpr const char* kPcm[] = {"NONE", "sowt", "twos", "raw ",
                                               "in24", "in32", "fl32", "fl64"};
        c.uncompressed = std::any_of(std::begin(kPcm), std::end(kPcm),
                                     [&](const char* id) { return id_is(body.data() + 18, id); });
    }
    return c;
}

}  // namespace

bool has_header_probe(const std::filesystem::path& p) {
    return ext_in(p, {"mp3", "flac", "aif", "aiff", "wav"});
}
bool has_wav_extension(const std::filesystem::path& p) {
    return ext_in(p, {"wav"});
}
bool has_aiff_extension(const std::filesystem::path& p) {
    return ext_in(p, {"aif", "aiff"});
}
bool is_dsd_extension(const std::filesystem::path& p) {
    return ext_in(p, {"dsf", "dff", "dsd"});
}

std::optional<std::string> canonical_audio_extension(const std::filesystem::path& path) {
    auto e = lower_extension(path.native());
    if (!e) return std::nullopt;
    if (*e == "aif" || *e == "aifc" || *e == "aiff") return std::string("aiff");
    return e;
}

namespace {

std::optional<HeaderFacts> probe_wav_header_in(ByteFile& f) {
    if (!f.ok()) return std::nullopt;
    std::array<std::uint8_t, 12> head{};
    if (!f.read_exact(head) || !id_is(head.data(), "RIFF") || !id_is(head.data() + 8, "WAVE"))
        return std::nullopt;
    std::uint64_t len = f.length();
    std::uint64_t off = 12;
    bool fmt_seen = false;
    std::optional<std::uint64_t> data_size;
    HeaderFacts facts;
    while (sat_add(off, 8) <= len) {
        if (!f.seek(off)) break;
        std::array<std::uint8_t, 8> ch{};
        if (!f.read_exact(ch)) break;
        std::uint64_t size = le32(ch.data() + 4);
        if (id_is(ch.data(), "fmt ") && size >= 16) {
            std::array<std::uint8_t, 32> body{};
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, 32));
            if (!f.read_exact(std::span(body.data(), n))) break;
            facts.channels = le16(body.data() + 2);
            facts.sample_rate = le32(body.data() + 4);
            facts.bit_depth = le16(body.data() + 14);
            fmt_seen = true;
        } else if (id_is(ch.data(), "data")) {
            // A size past the end of the file counts what the file holds.
            data_size = std::min(size, len - sat_add(off, 8));
        }
        off = sat_add(sat_add(off, 8), size);
        if (size % 2) off = sat_add(off, 1);
    }
    // A broken fmt body reads as any numbers: without audio data and
    // values a WAV can hold, the file has nothing to play.
    if (!fmt_seen || !data_size || !plausible_facts(facts)) return std::nullopt;
    // At least 125 bytes a second for any plausible fmt body.
    facts.duration_ms = duration_of_bytes(
        *data_size, static_cast<unsigned __int128>(facts.channels) * facts.sample_rate * facts.bit_depth / 8);
    return facts;
}

}  // namespace

std::optional<HeaderFacts> probe_wav_header(const std::filesystem::path& path) {
    ByteFile f(path);
    return probe_wav_header_in(f);
}

std::optional<HeaderFacts> probe_wav_header(int fd) {
    ByteFile f(ByteFile::Borrowed{fd});
    return probe_wav_header_in(f);
}

namespace {

std::optional<HeaderFacts> probe_aiff_header_in(ByteFile& f) {
    if (!f.ok()) return std::nullopt;
    std::array<std::uint8_t, 12> head{};
    if (!f.read_exact(head) || !id_is(head.data(), "FORM") ||
        !(id_is(head.data() + 8, "AIFF") || id_is(head.data() + 8, "AIFC")))
        return std::nullopt;
    const bool aifc = id_is(head.data() + 8, "AIFC");
    const std::uint64_t len = f.length();
    std::uint64_t off = 12;
    std::optional<AiffComm> comm;
    std::optional<std::uint64_t> sound_bytes;
    while (sat_add(off, 8) <= len && (!comm || !sound_bytes)) {
        std::array<std::uint8_t, 8> ch{};
        if (!f.seek(off) || !f.read_exact(ch)) break;
        // A size past the end of the file counts what the file holds.
        const std::uint64_t size = be32(ch.data() + 4);
        const std::uint64_t held = std::min(size, len - sat_add(off, 8));
        if (id_is(ch.data(), "COMM") && size >= 18 && !comm) {
            std::array<std::uint8_t, 256> body{};
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(held, 256));
            if (n < 18 || !f.read_exact(std::span(body.data(), n))) return std::nullopt;
            comm = parse_aiff_comm(std::span<const std::uint8_t>(body.data(), n), aifc);
            if (!comm) return std::nullopt;
        } else if (id_is(ch.data(), "SSND") && size >= 8 && !sound_bytes) {
            std::array<std::uint8_t, 4> data_offset{};
            if (held < 8 || !f.read_exact(data_offset)) return std::nullopt;
            sound_bytes = held - 8 - std::min<std::uint64_t>(be32(data_offset.data()), held - 8);
        }
        off = sat_add(sat_add(off, 8), size + (size % 2));
    }
    // The sound data is the audio: without it, or with values no AIFF
    // holds, there is nothing to play.
    // (A compressed AIFC's sample size may be left at zero: its codec sets it.)
    if (!comm || !sound_bytes || !plausible_facts(comm->facts, comm->uncompressed ? 1 : 0, aifc ? 64 : 32))
        return std::nullopt;
    HeaderFacts facts = comm->facts;
    const std::uint64_t per_second_frames = facts.sample_rate;
    std::uint64_t duration = duration_of_bytes(comm->frames, per_second_frames);
    if (comm->uncompressed) {
        const std::uint64_t frame_bytes = facts.channels * ((facts.bit_depth + 7) / 8);
        duration = std::min(duration, duration_of_bytes(*sound_bytes / frame_bytes, per_second_frames));
    } else {
        // Compressed: at least 125 bytes a second, as for the plainest PCM.
        duration = std::min(duration, duration_of_bytes(*sound_bytes, 125));
    }
    facts.duration_ms = duration;
    return facts;
}

}  // namespace

std::optional<HeaderFacts> probe_aiff_header(const std::filesystem::path& path) {
    ByteFile f(path);
    return probe_aiff_header_in(f);
}

std::optional<HeaderFacts> probe_aiff_header(int fd) {
    ByteFile f(ByteFile::Borrowed{fd});
    return probe_aiff_header_in(f);
}

std::optional<HeaderFacts> flac_streaminfo_facts(std::span<const std::uint8_t> body) {
    if (body.size() < 18) return std::nullopt;
    std::uint64_t v = be64(body.data() + 10);
    HeaderFacts facts;
    facts.sample_rate = v >> 44;
    facts.channels = ((v >> 41) & 0x7) + 1;
    facts.bit_depth = ((v >> 36) & 0x1F) + 1;
    std::uint64_t total = v & 0xFFFFFFFFFull;
    if (facts.sample_rate == 0) return std::nullopt;
    double ms = std::round(static_cast<double>(total) / static_cast<double>(facts.sample_rate) * 1000.0);
    facts.duration_ms = ms >= 9.223372036854775e18 ? kDurationCap : static_cast<std::uint64_t>(ms);
    return facts;
}

namespace {

std::optional<HeaderFacts> probe_flac_streaminfo_in(ByteFile& f) {
    if (!f.ok()) return std::nullopt;
    std::array<std::uint8_t, 4> magic{};
    if (!f.read_exact(magic) || !id_is(magic.data(), "fLaC")) return std::nullopt;
    for (;;) {
        std::array<std::uint8_t, 4> bh{};
        if (!f.read_exact(bh)) return std::nullopt;
        bool last = (bh[0] & 0x80) != 0;
        int type = bh[0] & 0x7F;
        std::uint32_t blen = (bh[1] << 16) | (bh[2] << 8) | bh[3];
        if (type == 0) {
            if (blen < 18) return std::nullopt;
            std::vector<std::uint8_t> body(blen);
            if (!f.read_exact(body)) return std::nullopt;
            return flac_streaminfo_facts(body);
        }
        if (last) return std::nullopt;
        if (!f.skip(blen)) return std::nullopt;
    }
}

}  // namespace

std::optional<HeaderFacts> probe_flac_streaminfo(const std::filesystem::path& path) {
    ByteFile f(path);
    return probe_flac_streaminfo_in(f);
}

std::optional<HeaderFacts> probe_flac_streaminfo(int fd) {
    ByteFile f(ByteFile::Borrowed{fd});
    return probe_flac_streaminfo_in(f);
}

namespace {

struct MpegHeader {
    int version = 0;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer = 0;    // 3 Layer I, 2 Layer II, 1 Layer III
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::size_t frame_length = 0;
};

std::optional<MpegHeader> parse_mpeg_header(const std::uint8_t* b) noexcept {
    static constexpr std::uint32_t kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    // kbit/s by [MPEG-1?][layer index: 0 Layer I, 1 Layer II, 2 Layer III][bitrate index]
    static constexpr std::uint16_t kBitrates[2][3][15] = {
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
    MpegHeader h;
    h.version = (b[1] >> 3) & 0x3;
    h.layer = (b[1] >> 1) & 0x3;
    int bitrate_index = (b[2] >> 4) & 0xF;
    int rate_index = (b[2] >> 2) & 0x3;
    if (h.layer == 0 || h.version == 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    h.sample_rate = kRates[h.version][rate_index];
    h.channels = ((b[3] >> 6) & 0x3) == 3 ? 1 : 2;
    const bool mpeg1 = h.version == 3;
    const std::uint64_t bitrate = kBitrates[mpeg1 ? 1 : 0][3 - h.layer][bitrate_index] * 1000ull;
    const std::uint64_t padding = (b[2] >> 1) & 0x1;
    if (h.layer == 3)
        h.frame_length = static_cast<std::size_t>((12 * bitrate / h.sample_rate + padding) * 4);
    else if (h.layer == 1 && !mpeg1)
        h.frame_length = static_cast<std::size_t>(72 * bitrate / h.sample_rate + padding);
    else
        h.frame_length = static_cast<std::size_t>(144 * bitrate / h.sample_rate + padding);
    return h;
}

// Where the audio starts: after any ID3v2 tags (syncsafe size, plus the
// footer when its flag is set).
std::uint64_t skip_id3v2_tags(ByteFile& f) {
    std::uint64_t off = 0;
    for (;;) {
        std::array<std::uint8_t, 10> h{};
        if (!f.seek(off) || !f.read_exact(h) || std::memcmp(h.data(), "ID3", 3) != 0) return off;
        if (((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) return off;
        std::uint64_t size = (std::uint64_t{h[6]} << 21) | (std::uint64_t{h[7]} << 14) |
                             (std::uint64_t{h[8]} << 7) | std::uint64_t{h[9]};
        off += 10 + size + ((h[5] & 0x10) ? 10 : 0);
    }
}

std::optional<HeaderFacts> probe_mp3_frame_header_in(ByteFile& f) {
    // The first frames are looked for within this much audio. Most files
    // show them in the first few KiB, so the window is read a part at a
    // time (doubling) rather than whole for every file.
    constexpr std::size_t kWindow = 262'144;
    constexpr std::size_t kFirstRead = 16'384;
    if (!f.ok()) return std::nullopt;
    const std::uint64_t audio_start = skip_id3v2_tags(f);
    if (!f.seek(audio_start)) return std::nullopt;
    // The thread's buffer of its last probe: a fresh 16 KiB for every file
    // made the allocator sort its freed small blocks each time. One grown
    // past the first read is not kept.
    thread_local std::vector<std::uint8_t> kept;
    std::vector<std::uint8_t> buf = std::move(kept);
    buf.clear();
    struct Keep {
        std::vector<std::uint8_t>& buf;
        ~Keep() {
            if (buf.capacity() <= kFirstRead) kept = std::move(buf);
        }
    } keep{buf};
    bool at_end = false;
    // Reads on until `need` bytes are held, the window is full or the file
    // ends; whether `need` bytes are held.
    auto hold = [&](std::size_t need) {
        while (buf.size() < need && buf.size() < kWindow && !at_end) {
            const std::size_t want = std::min(kWindow, std::max(kFirstRead, 2 * buf.size())) - buf.size();
            const std::size_t held = buf.size();
            buf.resize(held + want);
            const std::size_t got = f.read_some(std::span(buf.data() + held, want));
            buf.resize(held + got);
            at_end = got < want;
        }
        return buf.size() >= need;
    };
    for (std::size_t p = 0; hold(p + 4); ++p) {
        auto h = parse_mpeg_header(&buf[p]);
        if (!h) continue;
        // A lone sync pattern is common in other data: the next two frames
        // must follow where each says it ends, with the same stream shape.
        bool confirmed = true;
        std::size_t at = p;
        for (int more = 0; more < 2 && confirmed; ++more) {
            const std::size_t next = at + parse_mpeg_header(&buf[at])->frame_length;
            if (!hold(next + 4)) {
                confirmed = buf.size() == kWindow || next == buf.size();
                break;
            }
            auto n = parse_mpeg_header(&buf[next]);
            confirmed =
                n && n->version == h->version && n->layer == h->layer && n->sample_rate == h->sample_rate;
            at = next;
        }
        if (!confirmed) continue;
        HeaderFacts facts;
        facts.sample_rate = h->sample_rate;
        facts.channels = h->channels;
        return facts;
    }
    return std::nullopt;
}

}  // namespace

std::optional<HeaderFacts> probe_mp3_frame_header(const std::filesystem::path& path) {
    ByteFile f(path);
    return probe_mp3_frame_header_in(f);
}

std::optional<HeaderFacts> probe_mp3_frame_header(int fd) {
    ByteFile f(ByteFile::Borrowed{fd});
    return probe_mp3_frame_header_in(f);
}

void apply_file_facts(StagedTrackTags& r, const std::filesystem::path& path) {
    if (auto w = probe_wav_header(path)) {
        if (w->duration_ms > 0) r.duration_ms = static_cast<std::int64_t>(w->duration_ms);
        if (w->sample_rate > 0) r.sample_rate = static_cast<std::int64_t>(w->sample_rate);
        if (w->bit_depth > 0) r.bit_depth = static_cast<std::int64_t>(w->bit_depth);
        if (w->channels > 0) r.channels = static_cast<std::int64_t>(w->channels);
    }
    r.container = canonical_audio_extension(path);
    r.codec = r.container;
}

StagedTrackTags build_filename_only_tags(const std::filesystem::path& path) {
    StagedTrackTags r;
    apply_file_facts(r, path);
    apply_path_fallbacks(r, path);
    return r;
}

}  // namespace velmora::engine::tags
