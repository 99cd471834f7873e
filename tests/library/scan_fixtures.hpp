#pragma once
// Fakes for the scan run tests: no configured library sources, and a
// progress sink that records every payload and lets a hook act on it on the
// run's own thread.
#include <functional>
#include <vector>

#include "library/catalog_services.hpp"
#include "library/scan_run.hpp"

namespace velmora::library::test {

struct NoConfiguredSources final : LibrarySourcesReader {
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override {
        return std::vector<LibrarySourceEntry>{};
    }
};

struct RecordingProgress final : ScanProgressSink {
    std::vector<core::Json> payloads;
    std::function<void(const core::Json&)> on_payload;
    void emit_scan_progress(const core::Json& payload) override {
        payloads.push_back(payload);
        if (on_payload) on_payload(payload);
    }
    std::vector<core::Json> terminals() const {
        std::vector<core::Json> out;
        for (const auto& p : payloads)
            if (p.value("terminal", false)) out.push_back(p);
        return out;
    }
};

}  // namespace velmora::library::test
