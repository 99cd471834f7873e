#pragma once
// The browser transcode of AIFF and AIFC: which of the three ways a file
// takes to WAV (streamed rewrap, decoder for compressed AIFC, resample above
// 96 kHz), the answer, the log lines and the diagnostic events.
//
// The in-memory WAVs of the decoder and the resampler are made once per
// stream session and kept for that session's next requests (a player's
// Range requests reuse them): bounded in count and bytes (oldest dropped
// first) and dropped once their session has left the session table.
// Owned by the local HTTP server; any connection task may call serve().
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "proxy/aiff_browser.hpp"
#include "proxy/server.hpp"

namespace velmora::proxy {

class ProxyConnection;

// Conversions of the audio services; blocking, run on the blocking pool.
class AiffConversions {
  public:
    virtual ~AiffConversions() = default;
    // A complete 16-bit PCM WAV file at the source's rate and channels.
    virtual core::Result<std::vector<std::uint8_t>> decode_aifc_to_wav(const std::string& path) = 0;
    // A complete PCM WAV file at `target_rate` with the source's channels and bits.
    virtual core::Result<std::vector<std::uint8_t>> downsample_aiff_to_wav(const std::string& path,
                                                                           const AiffInfo& info,
                                                                           std::uint32_t target_rate) = 0;
};

struct BrowserTranscodeLimits {
    std::size_t max_entries = 8;
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    std::uint32_t max_rewrap_rate = 96000;
};

struct BrowserTranscodeRequest {
    std::string path, session_id;
    std::optional<std::string> range;
};

class BrowserAiffTranscoder {
  public:
    // `conversions` may be null: the decoder and resampler ways then answer 500.
    explicit BrowserAiffTranscoder(AiffConversions* conversions, BrowserTranscodeLimits limits = {})
        : conversions_(conversions), limits_(limits) {}

    // Answers the request completely; `sessions` tells which cached WAVs
    // still have their session.
    boost::asio::awaitable<core::Status> serve(ProxyConnection& conn, const BrowserTranscodeRequest& req,
                                               core::Runtime* runtime, ProxySessions* sessions);

    // Conversions run so far (decoder and resampler), and WAVs held.
    std::uint64_t conversions_run() const;
    std::size_t cached_sessions() const;

  private:
    using Wav = std::shared_ptr<const std::vector<std::uint8_t>>;
    struct Entry {
        std::string session_id;
        Wav wav;
    };
    struct Cache {
        std::vector<Entry> entries;  // oldest first
        std::uint64_t bytes = 0;
        std::uint64_t conversions = 0;
    };
    Wav cached(const std::string& session_id, ProxySessions* sessions);
    void keep(const std::string& session_id, Wav wav, ProxySessions* sessions);
    void drop_orphans(Cache& c, ProxySessions* sessions);

    AiffConversions* conversions_;
    BrowserTranscodeLimits limits_;
    mutable core::Guarded<Cache> cache_;
};

}  // namespace velmora::proxy
