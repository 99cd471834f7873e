/*
 * Builds real audio and image files by running command-line tools, and reads back raw bytes and
 * WAV chunks. make_audio chooses the route: sox generates a sine tone as PCM, metaflac then tags a
 * FLAC in place, and the other formats go through ffmpeg from a scratch WAV unless an untagged WAV
 * or AIFF can come straight from sox. Every tool is started by run_tool, which reports failure in
 * its result; must_run turns that into an exception for the fixture builders. Scratch files and
 * pipes are released by destructors, so a throw halfway leaves none of them behind.
 */
#include "support/audio_fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "support/system_program.hpp"

extern char** environ;

namespace velmora::test {
namespace fs = std::filesystem;

namespace {

// Owns both ends of a pipe; -1 marks an end as closed. O_CLOEXEC keeps the raw descriptors out of
// the spawned tool, which gets only the copies made by dup2. Were the tool to inherit the write
// end of its own stdin, it would never see end of file there.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0)
            throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // Resetting to -1 makes a second call harmless and keeps the destructor from closing a number
    // that may have been reused. The loop in run_tool also reads -1 as "finished".
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

[[noreturn]] void tool_failed(const std::vector<std::string>& argv, const ToolResult& r) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error(fmt::format("{} exited with {}: {}", cmd, r.exit_code, r.err));
}

// For steps whose output the next step depends on: any non-zero exit throws, with the command line
// and the tool's stderr in the message.
ToolResult must_run(const std::vector<std::string>& argv) {
    ToolResult r = run_tool(argv);
    if (!r.ok()) tool_failed(argv, r);
    return r;
}

// fmt writes the shortest text that reads back as the same double, so 0.25 becomes "0.25" where
// std::to_string would give "0.250000".
std::string number(double v) {
    return fmt::format("{}", v);
}

// A scratch file beside the target, removed when done.
struct ScratchFile {
    fs::path path;
    // Picks a name only; the file appears when a tool or write_bytes creates it. Two random 32-bit
    // values give 16 hex digits, so that concurrent fixtures in one directory don't collide.
    explicit ScratchFile(const fs::path& dir, std::string_view ext) {
        std::random_device rd;
        path = dir / fmt::format(".fixture-{:08x}{:08x}{}", rd(), rd(), ext);
    }
    ~ScratchFile() {
        // The error_code overload doesn't throw when the file was never created, as after a tool
        // that failed early.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Anything without the PNG signature is named .jpg, including input shorter than four bytes, which
// the size test keeps away from memcmp.
std::string picture_extension(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kPng, 4) == 0) return ".png";
    return ".jpg";
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here as well, since the write then leaves the stream in a failed
    // state.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string vorbis_name(const std::string& generic) {
    static const std::map<std::string, std::string> kNames = {
        {"title", "TITLE"},       {"artist", "ARTIST"},
        {"album", "ALBUM"},       {"album_artist", "ALBUMARTIST"},
        {"date", "DATE"},         {"track", "TRACKNUMBER"},
        {"disc", "DISCNUMBER"},   {"genre", "GENRE"},
        {"composer", "COMPOSER"}, {"comment", "COMMENT"}};
    if (auto it = kNames.find(generic); it != kNames.end()) return it->second;
    std::string up = generic;
    // The cast matters for bytes above 127: toupper is undefined for negative values other than
    // EOF.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
}

// PCM source made by sox: exact rate, depth and channel count.
void make_pcm(const fs::path& out, const AudioSpec& spec) {
    // With -n there is no input file and synth produces the samples; sox takes the output type
    // from the extension of out. The empty --comment stops sox from adding its default comment, so
    // an untagged fixture stays untagged.
    must_run({"sox", "-q", "-n", "-r", std::to_string(spec.sample_rate), "-b", std::to_string(spec.bits),
              "-c", std::to_string(spec.channels), "--comment", "", out.string(), "synth",
              number(spec.seconds), "sine", number(spec.frequency), "vol", "0.5"});
}

fs::path make_flac(const fs::path& target, const AudioSpec& spec) {
    make_pcm(target, spec);
    if (!spec.tags.empty()) {
        std::vector<std::string> argv = {"metaflac"};
        // One --set-tag per pair adds a field each time, so a repeated name yields several values
        // in the given order.
        for (const auto& [k, v] : spec.tags)
            argv.push_back(fmt::format("--set-tag={}={}", vorbis_name(k), v));
        argv.push_back(target.string());
        must_run(argv);
    }
    if (spec.picture) {
        // The picture file must exist until metaflac has returned, so it shares this block with
        // the command.
        ScratchFile pic(target.parent_path(), picture_extension(*spec.picture));
        write_bytes(pic.path, *spec.picture);
        // Type 3 is the front cover; metaflac reads MIME type and size from the file.
        must_run(
            {"metaflac", fmt::format("--import-picture-from=3||||{}", pic.path.string()), target.string()});
    }
    return target;
}

// Lossy and container formats through ffmpeg, from a sox PCM source.
fs::path make_with_ffmpeg(const fs::path& target, const AudioSpec& spec) {
    // Refused before any tool runs, so no partial target is left.
    if (spec.picture && (spec.format == AudioFormat::Wav || spec.format == AudioFormat::Ogg))
        throw std::runtime_error("embedded pictures are not supported for this format");
    ScratchFile source(target.parent_path(), ".wav");
    AudioSpec pcm = spec;
    // Lossy targets start from a 16-bit source whatever spec.bits says; ALAC keeps the requested
    // depth.
    if (spec.format == AudioFormat::Mp3 || spec.format == AudioFormat::Ogg ||
        (spec.format == AudioFormat::M4a && !spec.alac))
        pcm.bits = 16;
    make_pcm(source.path, pcm);

    // Declared out here so that the picture outlives the branch that writes it and is still on
    // disk when ffmpeg runs.
    std::optional<ScratchFile> pic;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                     "error",  "-y",       "-i",           source.path.string()};
    if (spec.picture) {
        pic.emplace(target.parent_path(), picture_extension(*spec.picture));
        write_bytes(pic->path, *spec.picture);
        // Input 0 is the audio and input 1 the picture. Copying the video stream keeps the image
        // from being re-encoded, and attached_pic marks it as cover art instead of a video track.
        argv.insert(argv.end(), {"-i", pic->path.string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                                 "-disposition:v", "attached_pic", "-metadata:s:v", "title=Album cover",
                                 "-metadata:s:v", "comment=Cover (front)"});
    } else {
        argv.insert(argv.end(), {"-map", "0:a"});
    }
    switch (spec.format) {
        case AudioFormat::Mp3:
            argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", "192k", "-id3v2_version", "3"});
            break;
        case AudioFormat::Ogg:
            argv.insert(argv.end(), {"-c:a", "libvorbis", "-q:a", "4"});
            break;
        case AudioFormat::M4a:
            if (spec.alac) {
                // ALAC takes planar samples: a 24-bit spec selects s32p, a 16-bit one s16p.
                argv.insert(argv.end(), {"-c:a", "alac", "-sample_fmt", spec.bits > 16 ? "s32p" : "s16p"});
            } else {
                argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "192k"});
            }
            break;
        case AudioFormat::Aiff:
            // ffmpeg's AIFF writer leaves ID3v2 out unless asked, and the tags and cover depend on
            // it.
            argv.insert(argv.end(),
                        {"-c:a", spec.bits > 16 ? "pcm_s24be" : "pcm_s16be", "-write_id3v2", "1"});
            break;
        case AudioFormat::Wav:
            argv.insert(argv.end(), {"-c:a", spec.bits > 16 ? "pcm_s24le" : "pcm_s16le"});
            break;
        // make_audio sends FLAC to make_flac, so this case only completes the switch.
        case AudioFormat::Flac:
            break;
    }
    for (const auto& [k, v] : spec.tags) argv.insert(argv.end(), {"-metadata", fmt::format("{}={}", k, v)});
    // ffmpeg applies options to the next file named, so the target has to follow all of them.
    argv.push_back(target.string());
    must_run(argv);
    return target;
}

fs::path make_image(const fs::path& dir, const std::string& file, int w, int h, const std::string& color) {
    const fs::path target = dir / file;
    // The colour source never ends by itself; -frames:v 1 stops it after a single image. The
    // directory must already exist, as only make_audio creates one.
    must_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              fmt::format("color=c={}:s={}x{}", color, w, h), "-frames:v", "1", target.string()});
    return target;
}

}  // namespace

// A tool that cannot be started is reported as exit code 127 with a message in err, not thrown; an
// empty argv or a failed pipe does throw.
ToolResult run_tool(const std::vector<std::string>& argv, std::optional<std::string> input) {
    if (argv.empty()) throw std::invalid_argument("run_tool: empty argv");
    Pipe out, err, in;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) {
        posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);

    // A tool that exits before reading its input must not kill us with SIGPIPE;
    // the tool itself gets the default disposition back.
    if (input) std::signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    const std::string program = find_program(argv[0]).string();
    std::vector<char*> args;
    // These pointers refer to the caller's strings, which stay alive through the spawn. The cast
    // only satisfies the signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc =
        program.empty() ? ENOENT : ::posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ToolResult r;
    // posix_spawn returns the error number itself, so rc is what strerror needs, not errno.
    if (rc != 0) {
        r.exit_code = 127;
        r.err = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
        return r;
    }
    // Our copies of the tool's ends must go now. While we hold a write end open, reading its
    // output never reaches end of file; while we hold the read end of its stdin, writing to a tool
    // that has exited would not fail.
    out.close_end(1);
    err.close_end(1);
    in.close_end(0);

    std::size_t written = 0;
    // With nothing to send, closing at once gives a tool that does read stdin its end of file.
    if (!input || input->empty()) in.close_end(1);
    // Writes must not block while the tool waits for us to drain its output.
    if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    // Runs until both outputs reach end of file. Unsent input doesn't keep it going, so a tool may
    // finish without reading everything.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        // Closed descriptors are left out, so positions shift between rounds; the code below
        // therefore identifies an entry by its descriptor and not by its index.
        for (int f : {out.fd[0], err.fd[0]})
            if (f >= 0) fds[n++] = {f, POLLIN, 0};
        if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Any event counts, hang-up and error included: the read or write that follows turns
            // it into end of file or an error code.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.fd[1]) {
                // Continues where the last write stopped: if 65536 of 100000 bytes went in, the
                // next attempt offers the remaining 34464.
                const ssize_t k = ::write(in.fd[1], input->data() + written, input->size() - written);
                if (k > 0) written += static_cast<std::size_t>(k);
                // Closes on completion, which is the tool's end of file, or on a real error such
                // as EPIPE. A full pipe or an interrupted call is tried again in a later round.
                if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) in.close_end(1);
                continue;
            }
            char buf[65536];
            const ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
            const bool is_out = fds[i].fd == out.fd[0];
            if (k > 0) {
                (is_out ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
            } else if (k == 0 || errno != EINTR) {
                (is_out ? out : err).close_end(0);
            }
        }
    }
    // A tool can close its outputs and still be reading stdin; without this close, waitpid could
    // block for good.
    in.close_end(1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by signal 9 gives 137, which keeps signals apart from a clean exit.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool tool_available(std::string_view name) {
    return !find_program(name).empty();
}

std::string_view extension(AudioFormat format) {
    switch (format) {
        case AudioFormat::Flac:
            return ".flac";
        case AudioFormat::Mp3:
            return ".mp3";
        case AudioFormat::Wav:
            return ".wav";
        case AudioFormat::Aiff:
            return ".aiff";
        case AudioFormat::M4a:
            return ".m4a";
        case AudioFormat::Ogg:
            return ".ogg";
    }
    return "";
}

fs::path make_audio(const fs::path& dir, const std::string& name, const AudioSpec& spec) {
    fs::create_directories(dir);
    // The extension is appended, not replaced, so a name with a dot such as "a.b" becomes
    // "a.b.flac".
    const fs::path target = dir / (name + std::string(extension(spec.format)));
    if (spec.format == AudioFormat::Flac) return make_flac(target, spec);
    // Plain PCM needs no second tool. Tags or a picture send these two formats through ffmpeg; a
    // WAV with a picture throws there.
    if ((spec.format == AudioFormat::Wav || spec.format == AudioFormat::Aiff) && spec.tags.empty() &&
        !spec.picture) {
        make_pcm(target, spec);
        return target;
    }
    return make_with_ffmpeg(target, spec);
}

fs::path make_png(const fs::path& dir, const std::string& name, int w, int h, const std::string& color) {
    return make_image(dir, name + ".png", w, h, color);
}

fs::path make_jpeg(const fs::path& dir, const std::string& name, int w, int h, const std::string& color) {
    return make_image(dir, name + ".jpg", w, h, color);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    // istreambuf_iterator reads unformatted, so bytes that look like whitespace are kept.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Goes from the highest byte down: 01 02 00 00 gives 0x0201, or 513. The caller must make sure
// four bytes exist at `at`, since the index is unchecked.
std::uint32_t le32_at(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

WavChunks wav_chunks(std::string_view w) {
    WavChunks out;
    // Input that isn't RIFF WAVE gives empty fields and no exception.
    if (w.size() < 12 || w.substr(0, 4) != "RIFF" || w.substr(8, 4) != "WAVE") return out;
    // Needs a whole 8-byte chunk header, which also keeps at + 8 within what substr accepts. A
    // chunk that claims more than the file holds is cut at the end of the data.
    for (std::size_t at = 12; at + 8 <= w.size();) {
        const std::string_view id = w.substr(at, 4);
        const std::uint32_t size = le32_at(w, at + 4);
        if (id == "fmt ") out.fmt = std::string(w.substr(at + 8, 16));
        if (id == "data") out.data = std::string(w.substr(at + 8, size));
        // Chunks are padded to an even length: one of size 5 at offset 12 puts the next at 12 + 8
        // + 5 + 1 = 26. Widening size first avoids 32-bit wrap-around.
        at += 8 + std::size_t{size} + (size & 1);
    }
    return out;
}

}  // namespace velmora::test
