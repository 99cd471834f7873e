#pragma once
// The page as an event sink for subsystems built before the page exists:
// events reach the page's handle between attach() and detach() and are
// dropped outside that time. detach() waits for an emit in progress, so the
// handle may go right after it.
#include <mutex>
#include <string_view>

#include "core/event_sink.hpp"

namespace velmora::app {

class PageEvents final : public core::EventSink {
  public:
    void attach(core::EventSink& page) {
        std::lock_guard lk(mutex_);
        page_ = &page;
    }
    void detach() {
        std::lock_guard lk(mutex_);
        page_ = nullptr;
    }
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(mutex_);
        if (page_) page_->emit(event, payload);
    }
    void emit_to(std::string_view window_label, std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(mutex_);
        if (page_) page_->emit_to(window_label, event, payload);
    }
    void emit_ordered(std::string_view event, const core::OrderedJson& payload) override {
        std::lock_guard lk(mutex_);
        if (page_) page_->emit_ordered(event, payload);
    }

  private:
    std::mutex mutex_;
    core::EventSink* page_ = nullptr;
};

}  // namespace velmora::app
