#pragma once
// The page's events during the service setup at boot, passed on unchanged.
// A "boot-status" notice asking for the service repair is noted on the boot
// status first, so that a start page whose load finishes later still gets
// the repair panel (the page misses events sent before it listens), and
// handed to the main window's overlay hook, for a page whose load finished
// before while its listener was not yet registered.
//
// Lives for one setup call; emits from the caller's threads.
#include "core/event_sink.hpp"

namespace velmora::platform::webview {
class WindowHost;
}

namespace velmora::webview_health {

class BootStatusEvents;

class BootNoticeSink final : public core::EventSink {
  public:
    // `host` may be null (no window host): the overlay step is skipped.
    BootNoticeSink(core::EventSink& page, BootStatusEvents& status, platform::webview::WindowHost* host)
        : page_(page), status_(status), host_(host) {}
    void emit(std::string_view event, const core::Json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const core::Json& payload) override;

  private:
    void note(std::string_view event, const core::Json& payload);
    core::EventSink& page_;
    BootStatusEvents& status_;
    platform::webview::WindowHost* host_;
};

}  // namespace velmora::webview_health
