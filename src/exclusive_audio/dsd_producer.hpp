#pragma once
// The producer of a DSD session: fetches the whole DSF or DFF file, parses
// it, and decimates each channel's 1-bit stream to 32-bit float PCM at an
// eighth of the DSD rate, pushing stereo frames into the ring (mono on both
// channels; more than two channels is refused). A detached coroutine: the
// filtering runs on the blocking pool a batch of read units at a time, the
// full-ring waits are timers; producer_stop ends it.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "exclusive_audio/engine_cells.hpp"
#include "exclusive_audio/pcm_producer.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::exclusive_audio {

boost::asio::awaitable<void> dsd_decimation_producer(core::Runtime& runtime, std::string url,
                                                     std::shared_ptr<EngineCells> cells,
                                                     ProducerLimits limits);

// DSD over PCM: 16 bits of a channel per 24-bit word behind the alternating
// DoP markers, at a sixteenth of the DSD rate, for a DAC that takes DoP.
boost::asio::awaitable<void> dop_encoder_producer(core::Runtime& runtime, std::string url,
                                                  std::shared_ptr<EngineCells> cells, ProducerLimits limits);

}  // namespace velmora::exclusive_audio
