#pragma once
// The whole-body download both producers start with: http and https only,
// connect and stall limits and a size cap (the body is held in memory, and
// a live stream never ends), cancelled by the session's producer_stop.
// Blocking: runs on the blocking pool.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "exclusive_audio/engine_cells.hpp"
#include "exclusive_audio/pcm_producer.hpp"

namespace velmora::exclusive_audio {

struct Fetched {
    std::string body;
    bool cancelled = false;
};

// Errors: "HTTP: <client error>", "HTTP <status> <reason>", "Body: <client error>".
core::Result<Fetched> fetch_whole_body(const std::string& url, EngineCells& cells,
                                       const ProducerLimits& limits);

// Runs a producer's body and logs its outcome: "[ExclusiveAudioWin] <error
// label>: <text>" (the session then knows its producer gave up), or the done
// line unless the session was stopped.
boost::asio::awaitable<void> run_producer(boost::asio::awaitable<core::Status> body, EngineCells& cells,
                                          std::string_view error_label, std::string_view done_line);

// The URL as the producers log it: redacted, cut to 80 bytes on a character boundary.
std::string log_url(std::string_view url);

}  // namespace velmora::exclusive_audio
