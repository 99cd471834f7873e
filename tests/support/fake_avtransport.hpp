#pragma once
// A scripted UPnP MediaRenderer on 127.0.0.1 for faults a real renderer will
// not produce on demand: a transport stuck in TRANSITIONING, 701 faults
// before success, NO_MEDIA_PRESENT, HTTP 500 on GetVolume. Serves a device
// description, AVTransport (+ SCPD), RenderingControl and ConnectionManager.
//
//   test::FakeAvTransport dev;
//   dev.set_states({"TRANSITIONING"});                 // every GetTransportInfo
//   dev.on_action("Play", {"TRANSITIONING", "PLAYING"}); // script after Play
//   dev.fail_next("Play", 500, "701");                 // one UPnP fault
//   ... exercise ...
//   EXPECT_EQ(dev.actions(), (std::vector<std::string>{"Play", "GetTransportInfo"}));
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace velmora::test {

class FakeAvTransport {
  public:
    // `address`: where it listens (a namespace's host address for tests whose
    // renderer must look like a LAN device).
    explicit FakeAvTransport(std::string address = "127.0.0.1");
    ~FakeAvTransport();

    std::string description_url() const { return server_->url("/description.xml"); }
    std::string control_url() const { return server_->url("/AVTransport/control"); }
    std::string volume_url() const { return server_->url("/RenderingControl/control"); }
    std::string cm_url() const { return server_->url("/ConnectionManager/control"); }
    HttpServer& server() { return *server_; }
    // The device's UDN in its description ("uuid:fake-renderer-0001" unless set).
    void set_udn(std::string udn);
    // From now on it answers at `address` on the same port (or on `port`,
    // 0 for any free one), its state kept, and no longer where it answered
    // before (a new lease, a restart on a new port). Test thread only.
    void move_to(const std::string& address, std::optional<std::uint16_t> port = std::nullopt);

    // GetTransportInfo answers these in order; the last one repeats. A state
    // written "!500" answers that read with HTTP 500 instead.
    void set_states(std::vector<std::string> states);
    // When `action` arrives, the state script becomes `states`.
    void on_action(std::string action, std::vector<std::string> states);
    // The next call of `action` is answered with this HTTP status and, when
    // `upnp_code` is not empty, a UPnP fault body with that code.
    void fail_next(std::string action, int http_status, std::string upnp_code = {},
                   std::string description = "Error");
    // Answer every GetVolume with HTTP 500 (true) or normally (false).
    void set_get_volume_http500(bool on);
    void set_volume_text(std::string text);  // the CurrentVolume element's text
    void set_sink(std::string sink);         // the Sink list of GetProtocolInfo
    // GetPositionInfo answers these RelTime texts in order; the last one
    // repeats. A function instead gives the RelTime of each read.
    void set_rel_times(std::vector<std::string> rel_times);
    void set_rel_time_source(std::function<std::string()> source);
    // Each Seek's Target text goes to `handler` (to move a scripted clock);
    // a UPnP error code it returns answers that Seek with the fault.
    void set_seek_handler(std::function<std::optional<std::string>(const std::string& target)> handler);
    // From now on GetPositionInfo reports the whole seconds played since the
    // last Play, started `latency` after it (0 before a Play and after a Stop).
    void play_with_latency(std::chrono::milliseconds latency);
    // The same, with the n-th Play started after the n-th latency (the last
    // repeats): a renderer whose start-up time changes from start to start.
    void play_with_latencies(std::vector<std::chrono::milliseconds> latencies);

    // The next request of `action` is handled once `until` returns (run on
    // that request's own thread, with the renderer's state unlocked): a
    // renderer that takes its time, at the moment the test chooses.
    void hold_next(std::string action, std::function<void()> until);
    // The next request of `action` is handled at once, its answer sent once
    // `until` returns (on that request's thread, the state unlocked): a
    // renderer that took the command but answers late.
    void hold_answer_next(std::string action, std::function<void()> until);

    // SOAP action names received, in order.
    std::vector<std::string> actions() const;
    // Bodies of the SOAP requests for one action, in order.
    std::vector<std::string> bodies(const std::string& action) const;
    // When each request of one action arrived, in order.
    std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& action) const;
    std::vector<std::chrono::system_clock::time_point> wall_arrivals(const std::string& action) const;
    // With a latency set: the URI each Play started (as SetAVTransportURI
    // sent it) and when its playback began, the moment a renderer would
    // fetch it.
    struct PlaybackStart {
        std::string uri;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<PlaybackStart> playback_starts() const;
    void clear();

    static std::string fault_body(const std::string& code, const std::string& description = "Error");

  private:
    HttpServerResponse handle(const HttpServerRequest& r);
    HttpServerResponse answer(const std::string& service, const std::string& action,
                              const HttpServerRequest& r);
    void add_routes(HttpServer& server);

    struct Fault {
        std::string action;
        int status;
        std::string code;
        std::string description;
    };
    mutable std::mutex mutex_;
    std::vector<std::string> states_{"STOPPED"};
    std::size_t state_pos_ = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> on_action_;
    std::vector<Fault> faults_;
    std::vector<std::pair<std::string, std::function<void()>>> holds_, answer_holds_;
    std::vector<std::pair<std::string, std::string>> log_;
    std::vector<std::chrono::steady_clock::time_point> log_times_;
    std::vector<std::chrono::system_clock::time_point> log_wall_times_;
    std::optional<std::chrono::milliseconds> latency_;
    std::vector<std::chrono::milliseconds> latencies_;
    std::size_t plays_ = 0;
    std::optional<std::chrono::steady_clock::time_point> played_at_;
    std::string current_uri_;
    std::vector<PlaybackStart> starts_;
    std::vector<std::string> rel_times_{"0:00:07.25"};
    std::size_t rel_pos_ = 0;
    std::function<std::string()> rel_source_;
    std::function<std::optional<std::string>(const std::string&)> seek_handler_;
    std::string udn_ = "uuid:fake-renderer-0001";
    bool volume_500_ = false;
    std::string volume_text_ = "25";
    std::string sink_ = "http-get:*:audio/flac:*,http-get:*:audio/mpeg:*";
    std::unique_ptr<HttpServer> server_;
};

}  // namespace velmora::test
