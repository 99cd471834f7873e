/*
 * Checks the rules that decide how a local file is streamed: which bytes a Range header selects,
 * which content type a path gets, and which addresses name a session or may serve as upstream.
 * Those are functions of their arguments alone, tried with literal inputs. The session registry is
 * the part with state: inserts push out the oldest entries, and a lifetime ends the others.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <thread>

#include "proxy/local_file_stream.hpp"
#include "proxy/sessions.hpp"
#include "support/eventually.hpp"

namespace velmora::proxy {
namespace {

// Start and end are both inclusive, so length is end - start + 1: bytes=2-5 selects 4 bytes. A
// range that is malformed or out of bounds is fitted to the file and still answered 206, never
// refused.
TEST(RangeRule, TableOnTenByteFile) {
    struct Case {
        std::optional<std::string> header;
        const char* status;
        std::uint64_t start, end, length;
    };
    // On ten bytes the last index is 9, and larger ends come down to it. A reversed range
    // collapses onto its end (5-2 gives byte 2), an unreadable start counts as 0, a second range
    // has no effect, and a unit other than bytes selects the whole file.
    const Case cases[] = {
        {std::nullopt, "HTTP/1.1 200 OK", 0, 9, 10},
        {"bytes=2-5", "HTTP/1.1 206 Partial Content", 2, 5, 4},
        {"bytes=7-", "HTTP/1.1 206 Partial Content", 7, 9, 3},
        {"bytes=-3", "HTTP/1.1 206 Partial Content", 7, 9, 3},    // suffix: the last three bytes
        {"bytes=-50", "HTTP/1.1 206 Partial Content", 0, 9, 10},  // suffix longer than the file
        {"bytes=50-", "HTTP/1.1 206 Partial Content", 9, 9, 1},   // beyond the end: the last byte
        {"bytes=5-2", "HTTP/1.1 206 Partial Content", 2, 2, 1},
        {"bytes=abc-4", "HTTP/1.1 206 Partial Content", 0, 4, 5},
        {"bytes=0-99,200-299", "HTTP/1.1 206 Partial Content", 0, 9, 10},
        {"items=0-4", "HTTP/1.1 200 OK", 0, 9, 10},
        {"  bytes=0-4  ", "HTTP/1.1 206 Partial Content", 0, 4, 5},
    };
    for (const auto& c : cases) {
        auto r = parse_range_header(c.header, 10);
        SCOPED_TRACE(c.header.value_or("(none)"));
        EXPECT_EQ(r.status_line, c.status);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.length, c.length);
        if (r.status_line.find("206") != std::string::npos) {
            EXPECT_EQ(r.content_range, fmt::format("bytes {}-{}/10", c.start, c.end));
        } else {
            EXPECT_FALSE(r.content_range);
        }
    }
    // An empty file has no last byte to fit a range to, and size - 1 would wrap around in unsigned
    // arithmetic, so even a valid range gets a plain 200 of length zero.
    auto empty = parse_range_header(std::string("bytes=0-"), 0);
    EXPECT_EQ(empty.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(empty.length, 0u);
}

TEST(FileTyping, ExtensionsAndDsd) {
    EXPECT_EQ(content_type_for_path("C:\\Music\\Song.FLAC"), "audio/flac");
    EXPECT_EQ(content_type_for_path("/m/a.mqa"), "audio/flac");
    EXPECT_EQ(content_type_for_path("/m/a.opus"), "audio/ogg; codecs=opus");
    // No extension, an unknown one and a bare dot name all fall back to audio/wav, so the caller
    // gets a usable type in each case.
    EXPECT_EQ(content_type_for_path("/m/README"), "audio/wav");
    EXPECT_EQ(content_type_for_path("/m/notes.txt"), "audio/wav");
    EXPECT_EQ(content_type_for_path("/m/.hidden"), "audio/wav");
    EXPECT_TRUE(is_dsd_path("/m/a.DSF"));
    EXPECT_TRUE(is_dsd_path("/m/a.dsdiff"));
    EXPECT_FALSE(is_dsd_path("/m/a.dsd"));
    // The ending of the whole string counts, so a query after the name hides the extension.
    EXPECT_FALSE(is_dsd_path("http://x/a.dsf?x=1"));
    EXPECT_TRUE(is_audio_extension("/m/SONG.FLAC"));
    EXPECT_FALSE(is_audio_extension("/m/song.TXT"));
    EXPECT_FALSE(is_audio_extension("/m/song"));
    // The two lists are separate: .dsdiff counts as DSD above, yet not as an audio extension here.
    EXPECT_FALSE(is_audio_extension("/m/a.dsdiff"));
}

TEST(StreamUrls, SessionIdAndHost) {
    EXPECT_EQ(session_id_from_proxy_url("http://1.2.3.4:8888/stream/abc/tok/123"), "abc");
    EXPECT_EQ(session_id_from_proxy_url("http://1.2.3.4:8888/stream/abc?token=t&exp=1"), "abc");
    // Empty segments from doubled slashes are skipped; the id is the segment that follows
    // "stream".
    EXPECT_EQ(session_id_from_proxy_url("http://1.2.3.4:8888//stream//abc"), "abc");
    EXPECT_FALSE(session_id_from_proxy_url("http://1.2.3.4:8888/stream"));
    EXPECT_FALSE(session_id_from_proxy_url("http://1.2.3.4:8888/api/x"));
    EXPECT_FALSE(session_id_from_proxy_url("not a url"));
    EXPECT_EQ(parse_url_host("http://192.168.1.2:8888/stream/a"), "192.168.1.2");
    EXPECT_EQ(parse_url_host("http://[fe80::1]:8888/x"), "[fe80::1]");
    EXPECT_FALSE(parse_url_host("file:///tmp/a.flac"));
}

TEST(UpstreamUrls, OnlyHttpAndHttps) {
    EXPECT_TRUE(validate_upstream_url("https://cdn.example/a.flac"));
    EXPECT_TRUE(validate_upstream_url("HTTP://cdn.example/a.flac"));
    for (const char* bad : {"file:///etc/passwd", "ftp://x/a", "gopher://x", "/relative", "http:///nohost"})
        EXPECT_FALSE(validate_upstream_url(bad)) << bad;
}

}  // namespace
}  // namespace velmora::proxy

namespace velmora::proxy {
namespace {

TEST(SessionRegistry, BoundedOldestDroppedFirst) {
    ProxySessions registry({.max_sessions = 3});
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(insert_session(registry, local_file_session("/m/a.flac", StreamConsumer::Browser)));
    // Five inserts into three places: the first two ids are dropped, the last three remain.
    EXPECT_EQ(registry.lock_take_over()->size(), 3u);
    EXPECT_FALSE(lookup_session(registry, ids[0]));
    EXPECT_FALSE(lookup_session(registry, ids[1]));
    EXPECT_TRUE(lookup_session(registry, ids[4]));
    // Another registry keeps its own bounds: a lifetime of zero.
    ProxySessions brief({.max_sessions = 3, .lifetime = std::chrono::seconds(0)});
    const auto id = insert_session(brief, local_file_session("/m/a.flac", StreamConsumer::Browser));
    // Polled, since a look-up in the same clock tick as the insert may still find the session.
    EXPECT_TRUE(velmora::test::eventually([&] { return !lookup_session(brief, id); }));  // past its lifetime
    EXPECT_TRUE(lookup_session(registry, ids[4])) << "the first registry's lifetime is its own";
}

}  // namespace
}  // namespace velmora::proxy
