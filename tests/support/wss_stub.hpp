#pragma once
// A WebSocket-over-TLS server on 127.0.0.1 for fakes of the cloud relay. It
// makes its own self-signed certificate (ca_file() is given to the client as
// its CA). Each connection runs the test's handler on a thread of its own;
// stop() cuts every connection and joins those threads.
//
//   test::WssStub relay([](test::WssStub::Conn& c) {
//       auto init = c.read();      // the first text frame
//       c.send(R"({"type":"response",...})");
//   });
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class WssStub {
  public:
    class Conn {
      public:
        virtual ~Conn() = default;
        // The upgrade request's target (path and query).
        virtual const std::string& target() const = 0;
        // The next text frame; none once the connection ended.
        virtual std::optional<std::string> read() = 0;
        virtual void send(const std::string& text) = 0;
        virtual void ping(const std::string& payload) = 0;
        // Sends a Close frame and waits for the client's.
        virtual void close(std::uint16_t code, const std::string& reason) = 0;
        // The client's Close frame, once read() saw it: code and reason.
        virtual std::optional<std::pair<std::uint16_t, std::string>> client_close() const = 0;
        virtual std::vector<std::string> pongs() const = 0;
    };
    struct Options {
        int refuse_status = 0;  // answer the upgrade with this HTTP status instead
        std::string refuse_body;
        bool stall_tls = false;  // accept TCP, never answer the TLS handshake
    };
    using Handler = std::function<void(Conn&)>;

    explicit WssStub(Handler handler);
    WssStub(Handler handler, Options options);
    ~WssStub();
    WssStub(const WssStub&) = delete;
    WssStub& operator=(const WssStub&) = delete;

    std::string base_url() const;  // wss://127.0.0.1:<port>
    const std::filesystem::path& ca_file() const;
    std::size_t connections() const;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
