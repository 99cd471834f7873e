#pragma once
// What the play paths use of the BluOS client and of the machine's own
// exclusive-mode output, as small interfaces those subsystems implement
// (tests pass fakes). Every call may block; callers run them off the
// network threads. Each implementation may be called from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::playback {

class StreamRegistrar;

// The BluOS HTTP API of one player, always on its port 11000.
class BluesoundClient {
  public:
    virtual ~BluesoundClient() = default;
    virtual core::Status stop(const std::string& ip) = 0;
    virtual core::Status clear_queue(const std::string& ip) = 0;
    // Plays the URL with its metadata (the client's own fallbacks included).
    virtual core::Status play_url(const std::string& ip, const std::string& url, const std::string& title,
                                  const std::string& artist, const std::string& album,
                                  const std::optional<std::string>& image_url) = 0;
    virtual core::Status seek(const std::string& ip, std::uint32_t seconds) = 0;
};

// The four flags of the exclusive engine's state the watchers read; all
// false when no engine exists.
struct ExclusivePlaybackFlags {
    bool is_playing = false;
    bool is_buffering = false;
    bool ended = false;
    bool playback_started = false;
};

struct ExclusiveFormatTransition {
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    bool format_changed = false;
};

class ExclusiveOutput {
  public:
    virtual ~ExclusiveOutput() = default;
    // Stops whatever plays and releases the device; never fails.
    virtual void exclusive_stop() = 0;
    // Plays `url` on the local-native renderer's device.
    virtual core::Status start_local_native_exclusive(const std::string& url,
                                                      const renderers::Renderer& renderer,
                                                      std::uint32_t sample_rate, std::uint32_t bit_depth,
                                                      bool dsd) = 0;
    virtual ExclusivePlaybackFlags snapshot_exclusive_state() = 0;
    virtual std::optional<ExclusiveFormatTransition> last_exclusive_transition() = 0;
};

// The local test tone's rate from a "/test-tone/<rate>" URL: 44100, 48000,
// 96000, 192000 or 352800; nothing for a "dsd" segment or anything else.
std::optional<std::uint32_t> parse_test_tone_uri(std::string_view url);

// A DSD file by its name (".dsf", ".dff", ".dsdiff" before the end or a
// "?"), a proxy session of one, or a DSD sample rate.
bool is_dsd_source(StreamRegistrar& proxy, std::string_view uri, std::uint32_t sample_rate);

struct ExclusiveStreamFormat {
    std::uint32_t sample_rate = 44100;
    std::uint32_t bit_depth = 16;
};
// The test tone's rate (24 bits from 96000 Hz up), else by format id: 27 is
// 192000/24, 18 is 96000/24, anything else 44100/16.
ExclusiveStreamFormat exclusive_stream_format(std::string_view uri, std::uint32_t format_id);

}  // namespace velmora::playback
