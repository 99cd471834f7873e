/*
 * Produces audio files and tags for tests in two ways: by running external tools, and by
 * assembling bytes in memory. make_plain_audio() encodes a generated tone, and write_tags() then
 * changes such a file in place through a Python script that gets its work as JSON. id3v2_tag(),
 * make_dsf() and make_dff() build their bytes from the small put_* helpers, and the two file
 * makers hand the result to write_bytes(). A tag from id3v2_tag() can be passed on in
 * DsfSpec::id3.
 */
#include "support/tag_fixtures.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace velmora::test {

namespace {

// Mutagen lives in Debian's own interpreter.
constexpr const char* kPython = "/usr/bin/python3";

// Reads one JSON object from stdin: path, kind and a list of [name, value] pairs. An unknown kind
// exits with an error, which must() turns into an exception. The id3v1 branch appends a block of
// 128 bytes: 3 + 3*30 + 4 + 28 + 1 + 1 + 1. The riff branch ends each value with a NUL and pads to
// an even length without counting the pad: "ab" is stored with size 3 and one extra byte. It then
// rewrites the size at offset 4 as the file length minus 8, so that the new LIST chunk lies inside
// the RIFF form.
constexpr const char* kTagScript = R"PY(
import json, sys, struct
d = json.load(sys.stdin)
p, kind, tags = d["path"], d["kind"], d["tags"]
if kind in ("id3v23", "id3v24", "aiff_id3", "wav_id3"):
    from mutagen import id3
    frames = {"title": id3.TIT2, "artist": id3.TPE1, "album": id3.TALB, "album_artist": id3.TPE2,
              "date": id3.TDRC, "track": id3.TRCK, "disc": id3.TPOS, "genre": id3.TCON,
              "composer": id3.TCOM, "compilation": id3.TCMP, "original_date": id3.TDOR}
    if kind == "aiff_id3":
        from mutagen.aiff import AIFF
        f = AIFF(p)
    elif kind == "wav_id3":
        from mutagen.wave import WAVE
        f = WAVE(p)
    else:
        f = None
    if f is not None:
        if f.tags is None:
            f.add_tags()
        t = f.tags
    else:
        try:
            t = id3.ID3(p)
        except id3.ID3NoHeaderError:
            t = id3.ID3()
    for name, v in tags:
        if name in frames:
            t.add(frames[name](encoding=3, text=[v]))
        else:
            t.add(id3.TXXX(encoding=3, desc=name, text=[v]))
    if f is not None:
        f.save()
    else:
        t.save(p, v2_version=3 if kind == "id3v23" else 4, v1=0)
elif kind == "id3v1":
    m = dict(tags)
    def fld(s, n):
        b = s.encode("latin-1", "replace")[:n]
        return b + b"\0" * (n - len(b))
    tr = int(m.get("track", "0").split("/")[0] or 0)
    body = b"TAG" + fld(m.get("title", ""), 30) + fld(m.get("artist", ""), 30) + fld(m.get("album", ""), 30)
    body += fld(m.get("year", ""), 4) + fld("", 28) + b"\0" + bytes([tr]) + b"\xff"
    with open(p, "ab") as fh:
        fh.write(body)
elif kind == "ape":
    from mutagen.apev2 import APEv2
    names = {"title": "Title", "artist": "Artist", "album": "Album", "album_artist": "Album Artist",
             "date": "Year", "year": "Year", "track": "Track", "disc": "Disc", "genre": "Genre",
             "composer": "Composer", "compilation": "Compilation"}
    t = APEv2()
    for name, v in tags:
        t[names.get(name, name)] = v
    t.save(p)
elif kind == "vorbis":
    import mutagen
    f = mutagen.File(p)
    if f.tags is None:
        f.add_tags()
    names = {"title": "TITLE", "artist": "ARTIST", "album": "ALBUM", "album_artist": "ALBUMARTIST",
             "date": "DATE", "year": "YEAR", "track": "TRACKNUMBER", "disc": "DISCNUMBER", "genre": "GENRE",
             "composer": "COMPOSER", "compilation": "COMPILATION", "original_date": "ORIGINALDATE"}
    for name, v in tags:
        f[names.get(name, name.upper())] = [v]
    f.save()
elif kind == "mp4":
    from mutagen.mp4 import MP4, MP4FreeForm
    f = MP4(p)
    if f.tags is None:
        f.add_tags()
    names = {"title": "\xa9nam", "artist": "\xa9ART", "album": "\xa9alb", "album_artist": "aART",
             "date": "\xa9day", "genre": "\xa9gen", "composer": "\xa9wrt"}
    def pair(v):
        a, _, b = v.partition("/")
        return [(int(a or 0), int(b or 0))]
    for name, v in tags:
        if name in names:
            f[names[name]] = [v]
        elif name == "track":
            f["trkn"] = pair(v)
        elif name == "disc":
            f["disk"] = pair(v)
        elif name == "compilation":
            f["cpil"] = v == "1"
        else:
            f["----:com.apple.iTunes:" + name] = [MP4FreeForm(v.encode())]
    f.save()
elif kind == "riff":
    names = {"title": "INAM", "artist": "IART", "album": "IPRD", "date": "ICRD", "year": "ICRD",
             "genre": "IGNR", "track": "IPRT"}
    items = b""
    for name, v in tags:
        key = names.get(name, name).encode("latin-1")
        val = v.encode() + b"\0"
        items += key[:4] + struct.pack("<I", len(val)) + val + (b"\0" if len(val) % 2 else b"")
    chunk = b"LIST" + struct.pack("<I", 4 + len(items)) + b"INFO" + items
    with open(p, "r+b") as fh:
        data = fh.read()
        data += chunk
        data = data[:4] + struct.pack("<I", len(data) - 8) + data[8:]
        fh.seek(0)
        fh.write(data)
else:
    raise SystemExit("unknown tag kind " + kind)
)PY";

// These strings are the `kind` values the script branches on, so a new style needs a case here and
// a branch there.
std::string style_name(TagStyle s) {
    switch (s) {
        case TagStyle::Id3v23:
            return "id3v23";
        case TagStyle::Id3v24:
            return "id3v24";
        case TagStyle::Id3v1:
            return "id3v1";
        case TagStyle::Ape:
            return "ape";
        case TagStyle::Vorbis:
            return "vorbis";
        case TagStyle::Mp4:
            return "mp4";
        case TagStyle::RiffInfo:
            return "riff";
        case TagStyle::AiffId3:
            return "aiff_id3";
        case TagStyle::WavId3:
            return "wav_id3";
    }
    return "";
}

// Runs a tool that has to succeed. On failure the exception carries the joined command line, the
// exit code, then stderr and stdout.
void must(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt) {
    auto r = run_tool(argv, std::move(input));
    if (!r.ok()) {
        std::string cmd;
        for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
        throw std::runtime_error(fmt::format("{} failed ({}): {}{}", cmd, r.exit_code, r.err, r.out));
    }
}

// Appends the low `n` bytes of `v`, lowest first: 28 in 4 bytes becomes 1C 00 00 00. DSF uses this
// order.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The same with the highest byte first: 28 in 4 bytes becomes 00 00 00 1C. ID3v2 and DSDIFF use
// this order.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// `id` must hold at least four characters, and any after the fourth are dropped. Short ids are
// therefore padded with spaces by the caller, as in "FS  ".
void put_id(std::vector<std::uint8_t>& out, const std::string& id) {
    out.insert(out.end(), id.begin(), id.begin() + 4);
}

}  // namespace

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so this one test covers a failed open as well.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_tags(const fs::path& file, TagStyle style, const AudioTags& tags) {
    nlohmann::json d;
    d["path"] = file.string();
    d["kind"] = style_name(style);
    d["tags"] = nlohmann::json::array();
    // On an array, the braces append a two-element array [k, v] and not an object, which is the
    // shape the script unpacks.
    for (const auto& [k, v] : tags) d["tags"].push_back({k, v});
    must({kPython, "-c", kTagScript}, d.dump());
}

fs::path make_plain_audio(const fs::path& dir, const std::string& name, const std::string& ext,
                          double seconds, int rate, int channels, int bits) {
    fs::create_directories(dir);
    fs::path target = dir / (name + "." + ext);
    fs::path wav = dir / (name + ".src.wav");
    // Every format starts from the same source: a 440 Hz sine at half volume, written as WAV with
    // the requested rate, width and channels.
    must({"sox", "-q", "-n", "-r", std::to_string(rate), "-b", std::to_string(bits), "-c",
          std::to_string(channels), wav.string(), "synth", fmt::format("{}", seconds), "sine", "440", "vol",
          "0.5"});
    if (ext == "wav") {
        // The source already is the wanted file, so it only takes its final name.
        fs::rename(wav, target);
        return target;
    }
    if (ext == "aiff" || ext == "aif" || ext == "flac") {
        // sox picks the output format from the target's extension.
        must({"sox", "-q", wav.string(), target.string()});
    } else if (ext == "mp3") {
        must({"lame", "--quiet", "-b", "128", wav.string(), target.string()});
    } else if (ext == "wv") {
        must({"wavpack", "-q", "-y", wav.string(), "-o", target.string()});
    } else if (ext == "mpc") {
        must({"mpcenc", "--silent", "--overwrite", wav.string(), target.string()});
    } else if (ext == "opus") {
        must({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libopus", "-b:a",
              "96k", target.string()});
    } else if (ext == "ogg") {
        must({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libvorbis",
              target.string()});
    } else if (ext == "m4a") {
        must({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "alac",
              target.string()});
    } else {
        throw std::invalid_argument("make_plain_audio: unknown extension " + ext);
    }
    fs::remove(wav);
    return target;
}

std::vector<std::uint8_t> id3_text(const std::string& text) {
    std::vector<std::uint8_t> p = {3};
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

std::vector<std::uint8_t> id3v2_tag(int major, const std::vector<Id3Frame>& frames) {
    std::vector<std::uint8_t> body;
    for (const auto& f : frames) {
        put_id(body, f.id);
        std::uint32_t n = static_cast<std::uint32_t>(f.payload.size());
        // Syncsafe sizes carry 7 bits per byte, leaving the top bit clear. A payload of 200 bytes
        // gives 0x48 | 0x100 = 0x0148, stored as 00 00 01 48 (1 * 128 + 72), while version 3
        // stores 00 00 00 C8.
        if (major >= 4)
            put_be(body, ((n & 0x7F) | ((n << 1) & 0x7F00) | ((n << 2) & 0x7F0000) | ((n << 3) & 0x7F000000)),
                   4);
        else
            put_be(body, n, 4);
        // Two flag bytes, none set. They complete the 10-byte frame header, which the frame's size
        // leaves out.
        body.push_back(0);
        body.push_back(0);
        body.insert(body.end(), f.payload.begin(), f.payload.end());
    }
    std::vector<std::uint8_t> out = {'I', 'D', '3', static_cast<std::uint8_t>(major), 0, 0};
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    // The tag's size is syncsafe in either version and does not count the 10 header bytes: a body
    // of 300 bytes is stored as 00 00 02 2C (2 * 128 + 44).
    out.push_back(static_cast<std::uint8_t>((n >> 21) & 0x7F));
    out.push_back(static_cast<std::uint8_t>((n >> 14) & 0x7F));
    out.push_back(static_cast<std::uint8_t>((n >> 7) & 0x7F));
    out.push_back(static_cast<std::uint8_t>(n & 0x7F));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

fs::path make_dsf(const fs::path& path, const DsfSpec& s) {
    std::vector<std::uint8_t> out;
    // The audio is always this long, whatever the spec says. Rate and sample count go only into
    // the header, so the defaults declare one second (2822400 / 2822400) in a small file.
    const std::uint64_t data_len = 4096;
    // Offset of the ID3 tag from the start of the file: 28 + 52 + 12 + 4096 = 4188, just past the
    // audio. Zero says there is no tag. The sum must follow any change to the chunks written
    // below.
    const std::uint64_t meta_at = s.id3 ? 28 + 52 + 12 + data_len : 0;
    const std::uint64_t total = 28 + 52 + 12 + data_len + (s.id3 ? s.id3->size() : 0);
    put_id(out, "DSD ");
    put_le(out, 28, 8);
    put_le(out, total, 8);
    put_le(out, meta_at, 8);
    put_id(out, "fmt ");
    // DSF chunk sizes include the chunk's own 12 bytes of id and size: 52 is 12 plus the 40 bytes
    // of fields that follow. The data chunk below adds its 12 for the same reason.
    put_le(out, 52, 8);
    put_le(out, 1, 4);  // version
    put_le(out, 0, 4);  // format id: raw
    put_le(out, 2, 4);  // channel type
    put_le(out, s.channels, 4);
    put_le(out, s.rate, 4);
    put_le(out, 1, 4);  // bits per sample
    put_le(out, s.samples, 8);
    put_le(out, 4096, 4);  // block size per channel
    put_le(out, 0, 4);
    put_id(out, "data");
    put_le(out, 12 + data_len, 8);
    out.insert(out.end(), data_len, 0x69);
    if (s.id3) out.insert(out.end(), s.id3->begin(), s.id3->end());
    write_bytes(path, out);
    return path;
}

fs::path make_dff(const fs::path& path, const DffSpec& s) {
    std::vector<std::uint8_t> body;  // after "FRM8" size "DSD "
    // Unlike in DSF, a size here counts only the data, neither the 12 bytes of id and size nor the
    // pad byte that keeps the next chunk on an even offset.
    auto chunk = [&](const std::string& id, const std::vector<std::uint8_t>& data) {
        put_id(body, id);
        put_be(body, data.size(), 8);
        body.insert(body.end(), data.begin(), data.end());
        if (data.size() % 2) body.push_back(0);
    };
    // Same layout as `chunk`, but into a buffer of the caller's choice, so that a parent chunk can
    // be filled before its own size is written.
    auto sub = [](std::vector<std::uint8_t>& into, const std::string& id,
                  const std::vector<std::uint8_t>& data) {
        put_id(into, id);
        put_be(into, data.size(), 8);
        into.insert(into.end(), data.begin(), data.end());
        if (data.size() % 2) into.push_back(0);
    };
    std::vector<std::uint8_t> ver;
    put_be(ver, 0x01050000, 4);
    chunk("FVER", ver);
    // A property chunk opens with its type, and the sub-chunks follow it.
    std::vector<std::uint8_t> prop = {'S', 'N', 'D', ' '};
    std::vector<std::uint8_t> v;
    put_be(v, s.rate, 4);
    sub(prop, "FS  ", v);
    v.clear();
    put_be(v, s.channels, 2);
    // One id per channel: the first is SLFT, each later one SRGT.
    for (std::uint16_t c = 0; c < s.channels; ++c) put_id(v, c == 0 ? "SLFT" : "SRGT");
    sub(prop, "CHNL", v);
    v.clear();
    put_id(v, s.compression);
    // Length of the text that follows, to be changed along with it. With the 4-byte id the chunk
    // holds 4 + 1 + 14 = 19 bytes, so a pad byte follows.
    v.push_back(14);
    std::string cname = "not compressed";
    v.insert(v.end(), cname.begin(), cname.end());
    sub(prop, "CMPR", v);
    chunk("PROP", prop);
    // Without artist and title the whole chunk is left out, not written empty.
    if (s.artist || s.title) {
        std::vector<std::uint8_t> diin;
        auto text = [&](const std::string& id, const std::string& t) {
            std::vector<std::uint8_t> d;
            // The text has a length of its own inside the sub-chunk, so a reader can tell it from
            // the padding: "Abc" gives 00 00 00 03 and three letters, 7 bytes plus one pad.
            put_be(d, t.size(), 4);
            d.insert(d.end(), t.begin(), t.end());
            sub(diin, id, d);
        };
        if (s.artist) text("DIAR", *s.artist);
        if (s.title) text("DITI", *s.title);
        chunk("DIIN", diin);
    }
    // Here the audio really has the requested length. The default of 705600 bytes is one second of
    // stereo: 2822400 bits * 2 channels / 8.
    chunk("DSD ", std::vector<std::uint8_t>(static_cast<std::size_t>(s.dsd_bytes), 0x69));
    std::vector<std::uint8_t> out;
    put_id(out, "FRM8");
    // The outer size counts the four bytes of "DSD " after it, but not its own id and size, so the
    // file is 12 bytes longer than this number.
    put_be(out, body.size() + 4, 8);
    put_id(out, "DSD ");
    out.insert(out.end(), body.begin(), body.end());
    write_bytes(path, out);
    return path;
}

}  // namespace velmora::test
