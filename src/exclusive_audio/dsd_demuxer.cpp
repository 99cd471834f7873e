/*
 * Finds the one-bit sound data inside DSF and DFF files, hands it out in units, and prepares the
 * filter sums for turning it into PCM. parse_dsd_container picks the parser by the first four
 * bytes, and both parsers fill the same DsdStreamInfo, from which DsdWalk takes its start and
 * length. Sizes come from the file, so additions that could wrap are checked first and reads go
 * through a bounded cursor. The FirDecimator part works apart from the parsing: its lookup tables
 * are built once from its taps and shared.
 */
#include "exclusive_audio/dsd_demuxer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kShort = "failed to fill whole buffer";

// Bounded reader over bytes it does not own. seek() accepts any position, even past the end, and
// the check is left to the next read. A failed read parks the position at the end, so further
// reads fail too until someone seeks back.
class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
    void seek(std::uint64_t at) noexcept { pos_ = at; }
    std::uint64_t pos() const noexcept { return pos_; }
    bool read(std::uint8_t* out, std::size_t n) noexcept {
        // The position is compared first because the subtraction is unsigned: at position 100 of
        // 40 bytes it would wrap to a huge number and let the copy run.
        if (pos_ > b_.size() || b_.size() - pos_ < n) {
            pos_ = b_.size();
            return false;
        }
        std::memcpy(out, b_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    bool tag(std::string& out) {
        std::uint8_t t[4];
        if (!read(t, 4)) return false;
        out.assign(reinterpret_cast<const char*>(t), 4);
        return true;
    }
    template <class T>
    bool le(T& v) noexcept {
        std::uint8_t t[sizeof(T)];
        if (!read(t, sizeof(T))) return false;
        v = 0;
        // Starts at the last byte, the most significant one, so 1C 00 00 00 gives 28. The test
        // decrements after comparing, which lets an unsigned index run down to 0.
        for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | t[i]);
        return true;
    }
    template <class T>
    bool be(T& v) noexcept {
        std::uint8_t t[sizeof(T)];
        if (!read(t, sizeof(T))) return false;
        v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | t[i]);
        return true;
    }
    std::span<const std::uint8_t> bytes() const noexcept { return b_; }

  private:
    std::span<const std::uint8_t> b_;
    std::uint64_t pos_ = 0;
};

std::string short_read(const char* what) {
    return std::string(what) + kShort;
}

std::uint32_t le32(const std::uint8_t* p) noexcept {
    // The top byte is made unsigned before the shift, since as an int a value of 0x80 or more
    // would land on the sign bit. There is no bounds check; the caller must hold four bytes.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Expects the cursor just behind the magic. The total size and ID3 offset are read only to step
// through the header and are not used afterwards.
core::Result<DsdStreamInfo> parse_dsf(Cursor& c) {
    std::uint64_t chunk = 0, total = 0, id3 = 0;
    if (!c.le(chunk)) return core::fail(short_read("DSD chunk size: "));
    if (!c.le(total)) return core::fail(short_read("Total size: "));
    if (!c.le(id3)) return core::fail(short_read("ID3 offset: "));
    c.seek(chunk);
    std::string tag;
    if (!c.tag(tag)) return core::fail(short_read("fmt magic: "));
    if (tag != "fmt ") return core::fail("Missing fmt chunk");
    std::uint64_t fmt_size = 0;
    if (!c.le(fmt_size)) return core::fail(short_read("fmt size: "));
    // 48 is the 12-byte chunk header plus 36 bytes of body. The last field read below occupies
    // body bytes 32 to 35, so a shorter chunk would be read past its end.
    if (fmt_size < 48) return core::fail("fmt chunk too short");
    const std::uint64_t body_len = fmt_size - 12;
    if (c.pos() > c.bytes().size() || c.bytes().size() - c.pos() < body_len) {
        c.seek(c.bytes().size());
        return core::fail(short_read("fmt data: "));
    }
    const std::uint8_t* body = c.bytes().data() + c.pos();
    DsdStreamInfo info;
    info.format = DsdFormat::Dsf;
    info.channels = static_cast<std::uint16_t>(le32(body + 12));
    info.sample_rate = le32(body + 16);
    info.block_size_per_channel = le32(body + 32);
    for (int i = 7; i >= 0; --i) info.samples_per_channel = (info.samples_per_channel << 8) | body[24 + i];
    if (info.channels == 0) return core::fail("DSD stream has no channels");
    // Checked before the sum below, which could otherwise wrap round to a position inside the
    // file.
    if (chunk > UINT64_MAX - fmt_size) return core::fail("Missing data chunk");
    c.seek(chunk + fmt_size);
    if (!c.tag(tag)) return core::fail(short_read("data magic: "));
    if (tag != "data") return core::fail("Missing data chunk");
    std::uint64_t data_size = 0;
    if (!c.le(data_size)) return core::fail(short_read("data size: "));
    info.data_offset = chunk + fmt_size + 12;
    // The stored size includes the chunk's own 12-byte header, so 8204 means 8192 bytes of sound.
    // It may still exceed the file; DsdWalk cuts it to the bytes present.
    info.data_size = data_size < 12 ? 0 : data_size - 12;
    return info;
}

core::Result<DsdStreamInfo> parse_dff(Cursor& c) {
    std::uint64_t form = 0;
    std::string type;
    if (!c.be(form)) return core::fail(short_read("FRM8 size: "));
    if (!c.tag(type)) return core::fail(short_read("form type: "));
    if (type != "DSD ") return core::fail("FRM8 form type not DSD");
    // The form size does not count its own 12-byte header, hence the addition. The first chunk
    // begins at 16, after that header and the four-byte form type.
    const std::uint64_t form_end = form > UINT64_MAX - 12 ? UINT64_MAX : form + 12;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::string> compression;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> data;
    std::uint64_t at = 16;
    // Runs while a whole 12-byte chunk header fits in the form; 28 is 16 + 12. The walk goes on
    // past the sound data, so properties may follow it, and when a chunk is repeated the later one
    // counts.
    while (form_end >= 28 && at <= form_end - 12) {
        c.seek(at);
        std::string id;
        std::uint64_t n = 0;
        if (!c.tag(id)) return core::fail("chunk id");
        if (!c.be(n)) return core::fail("chunk size");
        const std::uint64_t start = at + 12;
        const std::uint64_t end = n > UINT64_MAX - start ? UINT64_MAX : start + n;
        if (id == "DSD ") {
            data = {start, n};
        } else if (id == "PROP") {
            std::string prop;
            if (c.tag(prop) && prop == "SND ") {
                std::uint64_t sub = start + 4;
                while (end >= 12 && sub <= end - 12) {
                    c.seek(sub);
                    std::string sid;
                    std::uint64_t sn = 0;
                    // A broken property header ends just this inner list. The outer walk goes on,
                    // and a value that was not found is reported after it.
                    if (!c.tag(sid) || !c.be(sn)) break;
                    if (sid == "FS  " && sn >= 4) {
                        std::uint32_t v = 0;
                        c.be(v);
                        rate = v;
                    } else if (sid == "CHNL" && sn >= 2) {
                        std::uint16_t v = 0;
                        c.be(v);
                        channels = v;
                    } else if (sid == "CMPR" && sn >= 4) {
                        std::string v(4, '\0');
                        if (!c.tag(v)) v.assign(4, '\0');
                        compression = v;
                    }
                    // Chunks are padded to an even length that their size leaves out: a size of 5
                    // takes 6 bytes, so the next header is 12 + 6 = 18 further on.
                    const std::uint64_t step = sn + (sn & 1);
                    if (step > UINT64_MAX - sub - 12) break;
                    sub += 12 + step;
                }
            }
        }
        const std::uint64_t next = end == UINT64_MAX ? UINT64_MAX : end + (n & 1);
        if (next == UINT64_MAX) break;
        at = next;
    }
    // A file without a compression entry is accepted as plain DSD.
    if (compression && *compression != "DSD ") return core::fail("DST-compressed DFF not supported");
    if (!rate) return core::fail("Missing sample rate in DFF");
    if (!channels) return core::fail("Missing channel count in DFF");
    if (*channels == 0) return core::fail("DSD stream has no channels");
    if (!data) return core::fail("Missing DSD data chunk");
    DsdStreamInfo info;
    info.format = DsdFormat::Dff;
    info.data_offset = data->first;
    info.data_size = data->second;
    info.sample_rate = *rate;
    info.block_size_per_channel = 4096;
    info.channels = *channels;
    return info;
}

}  // namespace

core::Result<DsdStreamInfo> parse_dsd_container(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    std::string magic;
    if (!c.tag(magic)) return core::fail(short_read("Read magic: "));
    if (magic == "DSD ") return parse_dsf(c);
    if (magic == "FRM8") return parse_dff(c);
    return core::fail("Not a DSD file (bad magic)");
}

std::uint64_t sound_bytes_per_channel(const DsdStreamInfo& info) noexcept {
    if (info.channels == 0) return 0;
    const std::uint64_t whole = info.data_size / info.channels;
    if (info.format != DsdFormat::Dsf || info.samples_per_channel == 0) return whole;
    // One byte holds eight samples, and DSF fills its last block with padding that is not sound.
    // For stereo with 16384 bytes and 40000 samples per channel, whole is 8192 but only 40000 / 8
    // = 5000 bytes count.
    return std::min(whole, info.samples_per_channel / 8);
}

DsdWalk::DsdWalk(std::span<const std::uint8_t> bytes, const DsdStreamInfo& info)
    : bytes_(bytes),
      info_(info),
      pos_(info.data_offset),
      remaining_(info.data_size),
      dsf_left_(sound_bytes_per_channel(info)) {}

// Moves to the next stretch of data and returns its length, 0 at the end. unit_ is a view into the
// caller's bytes, which must outlive the walk. A DSF unit holds one block for each channel, and
// the last unit may be shorter: 10000 bytes in units of 8192 come as 8192 and 1808.
std::size_t DsdWalk::take_unit() {
    if (info_.format == DsdFormat::Dsf && dsf_left_ == 0) return 0;
    if (remaining_ == 0 || pos_ >= bytes_.size() || info_.channels == 0) return 0;
    const std::uint64_t unit = info_.format == DsdFormat::Dsf
                                   ? static_cast<std::uint64_t>(info_.channels) * info_.block_size_per_channel
                                   : 8192;
    const std::uint64_t u = std::min({unit, remaining_, static_cast<std::uint64_t>(bytes_.size() - pos_)});
    unit_ = bytes_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(u));
    pos_ += u;
    remaining_ -= u;
    return static_cast<std::size_t>(u);
}

// A windowed sinc low-pass with its cutoff at 1/16 of the DSD rate. Centring on 31.5 keeps b off
// zero, so the division needs no special case. Dividing by the sum gives a constant input a gain
// of 1.
const std::array<double, 64>& FirDecimator::taps() noexcept {
    static const std::array<double, 64> kTaps = [] {
        std::array<double, 64> t{};
        const double pi = std::numbers::pi;
        double sum = 0;
        for (int i = 0; i < 64; ++i) {
            const double b = i - 31.5;
            const double c = std::sin(b * pi / 8) / b;
            const double w = 0.35875 - 0.48829 * std::cos(2 * pi * i / 63) +
                             0.14128 * std::cos(4 * pi * i / 63) - 0.01168 * std::cos(6 * pi * i / 63);
            t[static_cast<std::size_t>(i)] = w * c;
        }
        for (double v : t) sum += v;
        if (std::abs(sum) > 1e-12)
            for (double& v : t) v /= sum;
        return t;
    }();
    return kTaps;
}

// Replaces 64 multiplications by eight lookups. Entry [g][b] is the sum of taps 8g to 8g + 7,
// added where the bit of b is set and subtracted where it is clear, bit 0 going with the first
// tap. For b = 1 that is tap 8g minus the other seven.
const FirDecimator::Tables& FirDecimator::tables() noexcept {
    static const Tables kTables = [] {
        Tables t{};
        const auto& taps = FirDecimator::taps();
        for (std::size_t g = 0; g < 8; ++g)
            for (unsigned b = 0; b < 256; ++b) {
                double sum = 0;
                for (std::size_t j = 0; j < 8; ++j) sum += taps[8 * g + j] * (((b >> j) & 1) ? 1.0 : -1.0);
                t[g][b] = sum;
            }
        return t;
    }();
    return kTables;
}

// Sums just the first groups, so history not yet filled adds nothing instead of counting as a run
// of -1 samples. With bytes = 2, taps 0 to 15 take part. The argument must not exceed 8, the
// number of groups in the tables.
double FirDecimator::startup_sum(unsigned bytes) const noexcept {
    const auto& t = *t_;
    double sum = 0;
    for (unsigned g = 0; g < bytes; ++g) sum += t[g][(history_ >> (8 * g)) & 0xFF];
    return sum;
}

}  // namespace velmora::exclusive_audio
