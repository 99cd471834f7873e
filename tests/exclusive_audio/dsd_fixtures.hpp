#pragma once
// DSF and DSDIFF files written from their published layouts, for the DSD
// tests: one channel's sound bytes per vector (each byte 8 DSD bits in the
// file's own bit order).
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::exclusive_audio::test {

inline void put_le(std::string& s, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_be(std::string& s, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// DSF: blocks of 4096 bytes per channel, channel 0 first; the last group is
// padded with zeros as the format wants.
inline std::string dsf_file(const std::vector<std::vector<std::uint8_t>>& ch, std::uint32_t rate = 2822400) {
    const std::size_t block = 4096, per = ch.at(0).size();
    const std::size_t groups = (per + block - 1) / block;
    std::string data;
    for (std::size_t g = 0; g < groups; ++g)
        for (const auto& c : ch)
            for (std::size_t i = 0; i < block; ++i) {
                const std::size_t at = g * block + i;
                data.push_back(static_cast<char>(at < per ? c[at] : 0));
            }
    std::string s = "DSD ";
    put_le(s, 28, 8);
    put_le(s, 28 + 52 + 12 + data.size(), 8);
    put_le(s, 0, 8);
    s += "fmt ";
    put_le(s, 52, 8);
    put_le(s, 1, 4);                                    // version
    put_le(s, 0, 4);                                    // DSD raw
    put_le(s, ch.size() == 1 ? 1 : 2, 4);               // channel type
    put_le(s, ch.size(), 4);                            // channels
    put_le(s, rate, 4);                                 // sampling frequency
    put_le(s, 1, 4);                                    // bits per sample
    put_le(s, static_cast<std::uint64_t>(per) * 8, 8);  // samples per channel
    put_le(s, block, 4);
    put_le(s, 0, 4);
    s += "data";
    put_le(s, 12 + data.size(), 8);
    return s + data;
}

// DSDIFF: bytes interleaved by channel; PROP before or after the sound data.
inline std::string dff_file(const std::vector<std::vector<std::uint8_t>>& ch, std::uint32_t rate = 2822400,
                            bool prop_first = true, std::string compression = "DSD ") {
    auto chunk = [](const std::string& id, const std::string& body) {
        std::string c = id;
        put_be(c, body.size(), 8);
        c += body;
        if (body.size() % 2) c.push_back('\0');
        return c;
    };
    std::string fs, chnl, cmpr;
    put_be(fs, rate, 4);
    put_be(chnl, ch.size(), 2);
    for (std::size_t i = 0; i < ch.size(); ++i) chnl += "C" + std::to_string(i % 10) + "  ";
    cmpr = compression + '\x0e' + "not compressed";
    const std::string prop =
        chunk("PROP", "SND " + chunk("FS  ", fs) + chunk("CHNL", chnl) + chunk("CMPR", cmpr));
    std::string data;
    for (std::size_t i = 0; i < ch.at(0).size(); ++i)
        for (const auto& c : ch) data.push_back(static_cast<char>(c[i]));
    std::string fver;
    put_be(fver, 0x01050000, 4);
    const std::string body =
        chunk("FVER", fver) + (prop_first ? prop + chunk("DSD ", data) : chunk("DSD ", data) + prop);
    std::string s = "FRM8";
    put_be(s, 4 + body.size(), 8);
    return s + "DSD " + body;
}

}  // namespace velmora::exclusive_audio::test
