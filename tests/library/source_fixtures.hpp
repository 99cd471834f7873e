/*
 * Lets library tests run code that needs a source list, a scan starter or a clock without a
 * sources file or a real scan. A test builds entries with source(), puts them in the store's list,
 * hands the store to the code it checks and then judges by the counters and snapshot(). Store and
 * scanner each guard their records with their own mutex, since calls may come from another thread
 * while the test looks on. A test that sets hold has to count the latch down, or the scanning
 * thread waits for ever.
 */
#pragma once
// An in-memory library sources store that counts its reads and writes, a
// scan starter that records its calls, and a wall clock fixed at one instant.
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/scan/boot_catalog_scan.hpp"

namespace velmora::library::test {

struct MemorySourcesStore final : LibrarySourcesStore {
    mutable std::mutex m;
    std::vector<LibrarySourceEntry> list;
    std::optional<std::string> read_error;
    // The list every read after the first sees.
    std::optional<std::vector<LibrarySourceEntry>> later;
    int reads = 0;
    int writes = 0;
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override {
        std::lock_guard lk(m);
        // The swap happens on exactly the second read, so a list written after that is not
        // overwritten by later reads. Failed reads are counted too.
        if (++reads == 2 && later) list = *later;
        if (read_error) return core::fail(*read_error);
        return list;
    }
    core::Status write_sources_json(const std::vector<LibrarySourceEntry>& l, bool allow_empty) override {
        std::lock_guard lk(m);
        if (l.empty() && !allow_empty)
            return core::fail(
                "refused empty library_sources.json write — use write_sources_json_wipe for remove_all");
        ++writes;
        list = l;
        return {};
    }
    std::vector<LibrarySourceEntry> snapshot() const {
        std::lock_guard lk(m);
        return list;
    }
};

inline core::Clock fixed_clock(std::int64_t unix_secs) {
    core::Clock c;
    c.now = [unix_secs] { return core::SystemTime(std::chrono::seconds(unix_secs)); };
    return c;
}

inline LibrarySourceEntry source(std::string id, std::string path, std::string status = "online") {
    LibrarySourceEntry e;
    e.id = std::move(id);
    e.path = std::move(path);
    e.label = e.id;
    e.status = std::move(status);
    return e;
}

// Records each scan it is asked for; holds the first until released.
struct HeldScanner final : LibraryScanStarter {
    std::mutex m;
    std::vector<std::vector<std::string>> calls;
    std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
    bool hold = false;
    core::Status scan_library_sources(const std::vector<ScanSource>& sources) override {
        std::vector<std::string> ids;
        for (const auto& s : sources) ids.push_back(s.id + "=" + s.path);
        {
            // The lock ends before the wait below, so count() can see a held scan instead of
            // blocking on it.
            std::lock_guard lk(m);
            calls.push_back(ids);
        }
        if (hold) {
            auto r = release;
            r->wait();
        }
        return {};
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return calls.size();
    }
};

}  // namespace velmora::library::test
