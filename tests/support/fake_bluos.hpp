#pragma once
// A Bluesound player as its BluOS HTTP interface shows it, on a loopback
// address of the test's choosing: a small state machine (stop, play, pause)
// behind /Play, /Pause, /Stop, /Clear, /Add, /Volume, /Status and
// /SyncStatus. While it plays, every /Status read after the first one moves
// its position on by one second, so a caller that waits for the position to
// advance sees it do so. Which play command really starts playback is a
// knob, as are refused paths and the /SyncStatus answer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace velmora::test {

enum class BluosPlays {
    Always,     // every play command plays
    UrlOnly,    // only /Play?url= without metadata plays
    QueueOnly,  // only /Add followed by /Play plays
    Never,
};

struct FakeBluosOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;                       // 0: ephemeral
    std::optional<std::string> name = "Kitchen";  // the <name> element of /SyncStatus
    std::string brand = "Bluesound";
    std::string model = "NODE";
    int volume = 30;
};

class FakeBluos {
  public:
    explicit FakeBluos(FakeBluosOptions options = {});
    std::uint16_t port() const { return server_.port(); }
    const std::string& ip() const { return server_.address(); }

    void set_plays(BluosPlays mode);
    void set_volume(int volume);
    void set_position(double secs);
    // Targets beginning with `prefix` are answered with `status` and `body`.
    void refuse(std::string prefix, int status, std::string body = "<error>refused</error>");
    void answer_all();  // takes every refusal back
    // /SyncStatus answered with this status (200 restores it).
    void set_syncstatus_status(int status);

    std::string state() const;
    double position() const;
    int volume() const;
    std::string stream_url() const;  // the URL last given to /Play or /Add, percent-decoded
    // Every request target but /Status and /SyncStatus, in order.
    std::vector<std::string> commands() const;
    // Every request target, in order.
    std::vector<std::string> targets() const;
    std::size_t count(const std::string& path) const;
    void clear();
    void stop() { server_.stop(); }

  private:
    HttpServerResponse answer(const HttpServerRequest& r);
    std::string status_xml();

    FakeBluosOptions o_;
    mutable std::mutex m_;
    BluosPlays plays_ = BluosPlays::Always;
    std::string state_ = "stop";
    double secs_ = 0;
    bool fresh_ = false;  // the next /Status read shows the position unmoved
    std::string url_;
    bool queued_ = false;
    int syncstatus_status_ = 200;
    struct Refusal {
        std::string prefix;
        int status;
        std::string body;
    };
    std::vector<Refusal> refused_;
    std::vector<std::string> targets_;
    HttpServer server_;
};

}  // namespace velmora::test
