#pragma once
// The producer of a PCM session: fetches the whole stream over HTTP(S) into
// memory, decodes it (format conversion only, never resampling) and pushes
// interleaved stereo float samples into the session's ring, publishing the
// source's rate, channels, bits and length into the cells. A detached
// coroutine on the runtime: the fetch and each decoded chunk run on the
// blocking pool, the full-ring waits are timers; producer_stop ends it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "exclusive_audio/engine_cells.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::exclusive_audio {

struct ProducerLimits {
    std::chrono::milliseconds connect_timeout{10000};
    // A download that delivers nothing for this long is abandoned.
    std::chrono::seconds stall_timeout{30};
    // A live stream never ends; the body is held in memory, so it is capped.
    std::size_t max_body = std::size_t{1} << 30;
    std::chrono::milliseconds full_wait{5};
    std::size_t chunk_samples = 65536;
    std::string ca_file;  // extra CA bundle (tests)
};

boost::asio::awaitable<void> pcm_fetch_decode_producer(core::Runtime& runtime, std::string url,
                                                       std::shared_ptr<EngineCells> cells,
                                                       ProducerLimits limits);

}  // namespace velmora::exclusive_audio
