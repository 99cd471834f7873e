#pragma once
// A RAAT device on a loopback address: its TCP control port reads
// BEGIN_KEEPALIVE and one request frame per connection and answers as the
// test scripts it (a reply frame with a body, a drop or a reset of the
// connection, a malformed frame, or silence until the client gives up);
// optionally a SOOD port that answers every query with a datagram
// announcing a tcp_port. Connections are served one at a time, in order,
// on the device's own thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct RaatAnswer {
    // Reset: the connection is aborted (an RST); BadFrame: a frame whose
    // length field is too short to be one.
    enum class Kind { Reply, Drop, Silent, Reset, BadFrame };
    Kind kind = Kind::Reply;
    std::string body;
    std::uint32_t type = 0x80000002;
    static RaatAnswer reply(std::string body) { return {Kind::Reply, std::move(body)}; }
    static RaatAnswer drop() { return {Kind::Drop, {}}; }
    static RaatAnswer silent() { return {Kind::Silent, {}}; }
    static RaatAnswer reset() { return {Kind::Reset, {}}; }
    static RaatAnswer bad_frame() { return {Kind::BadFrame, {}}; }
};

struct RaatRequest {
    bool keepalive_first = false;  // the 16 BEGIN_KEEPALIVE bytes came first
    std::uint32_t type = 0;
    std::uint32_t sequence = 0;
    std::string payload;
};

struct FakeRaatOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: ephemeral
    // Answer SOOD queries on this UDP port of the address, announcing
    // tcp_port when one is given.
    std::optional<std::uint16_t> sood_port;
    std::optional<std::uint16_t> sood_tcp_port;
    bool tcp = true;  // false: SOOD only
};

class FakeRaatDevice {
  public:
    using Script = std::function<RaatAnswer(const RaatRequest&)>;
    explicit FakeRaatDevice(FakeRaatOptions options = {}, Script script = {});
    ~FakeRaatDevice();
    FakeRaatDevice(const FakeRaatDevice&) = delete;
    FakeRaatDevice& operator=(const FakeRaatDevice&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    const std::string& address() const noexcept { return o_.address; }
    void set_script(Script script);
    std::vector<RaatRequest> requests() const;
    std::size_t sood_queries() const { return sood_queries_.load(); }
    void stop();

  private:
    void serve_tcp(std::stop_token st);
    void serve_sood(std::stop_token st);

    FakeRaatOptions o_;
    mutable std::mutex m_;
    Script script_;
    std::vector<RaatRequest> requests_;
    std::atomic<std::size_t> sood_queries_{0};
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::jthread tcp_thread_;
    std::jthread sood_thread_;
};

}  // namespace velmora::test
