#pragma once
// Source canonicalisation at start-up: every configured source's path is
// resolved to its canonical form in the background (a dead network share can
// hang that for seconds), each within a time limit. Resolved paths become
// the library roots; a source that does not resolve in time is marked
// "pending" in the sources file, one that resolves again "online".
//
// The registry records per source id how far this has come and lets a scan
// wait until the source is settled (ready or pending). Entries still
// unsettled when the background task ends are settled to pending there, and
// a scan's wait is bounded, so no scan waits for ever.
//
// Owned by the library object. The registry and the roots carry their own
// locks (held for map and list operations only); the task runs once per
// object on the runtime, its resolutions and file access on the blocking pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

class DeadlineArming;

enum class SourceCanonState : std::uint8_t { Registered = 0, Canonicalizing = 1, Ready = 2, Pending = 3 };

// Wakes every current waiter at once; a waiter that took the generation
// before the wake-up is never missed.
class SourceCanonWaiter {
  public:
    std::uint64_t generation() const;
    void notify_all();
    // True when woken after `seen`; false when `until` came first.
    bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point until) const;

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0;
};

class SourceCanonRegistry {
  public:
    struct Entry {
        SourceCanonState state = SourceCanonState::Registered;
        std::shared_ptr<SourceCanonWaiter> waiter;
        // The waiter's generation when the state was read.
        std::uint64_t generation = 0;
    };
    // Inserts each unknown id as registered; known ids are left alone.
    void source_canon_register_sources(const std::vector<LibrarySourceEntry>& sources);
    // Sets (inserting when absent) and wakes the entry's waiters.
    void source_canon_set_state(const std::string& id, SourceCanonState state);
    std::optional<Entry> source_canon_registry_lookup(const std::string& id) const;
    // Every registered or canonicalizing entry becomes pending; their ids.
    std::vector<std::string> settle_unsettled_to_pending();
    // Blocking: returns once the source is absent, ready or pending (true),
    // or when `limit` has passed (false).
    bool wait_until_settled(const std::string& id, std::chrono::milliseconds limit) const;

  private:
    mutable std::mutex m_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// The file system's canonical absolute form of a path; its error is the
// platform's text.
class PathCanonicalizer {
  public:
    virtual ~PathCanonicalizer() = default;
    virtual core::Result<std::string> canonicalize(const std::string& path) = 0;
};

class FsPathCanonicalizer final : public PathCanonicalizer {
  public:
    core::Result<std::string> canonicalize(const std::string& path) override;
};

struct SourceCanonTimings {
    // Per source, counted from the start of its resolution.
    std::chrono::milliseconds resolve_limit{std::chrono::seconds(3)};
    // The longest a scan waits for one source to be settled.
    std::chrono::milliseconds scan_wait{std::chrono::seconds(30)};
};

class SourceCanonicalizer {
  public:
    SourceCanonicalizer(core::Runtime& runtime, LibrarySourcesStore& sources, PathCanonicalizer& resolver,
                        DeadlineArming& deadlines, SourceCanonTimings t = {})
        : runtime_(runtime), sources_(sources), resolver_(resolver), deadlines_(deadlines), t_(t) {}

    // Blocking (reads the sources file). The first call registers the
    // sources and starts the background task; later calls do nothing.
    void canonicalize_sources_at_setup();

    SourceCanonRegistry& registry() noexcept { return registry_; }
    // Blocking: what a scan does before it walks `source_id`; false when the
    // bounded wait ran out with the source still unsettled.
    bool wait_source_settled(const std::string& source_id) const;

    // The canonical roots, in the order added, without repeats.
    std::vector<std::string> library_roots() const;
    void add_library_root(const std::string& canonical);
    // True once the background task has ended.
    bool task_finished() const noexcept { return finished_.load(); }

  private:
    boost::asio::awaitable<void> source_canonicalize_task();

    core::Runtime& runtime_;
    LibrarySourcesStore& sources_;
    PathCanonicalizer& resolver_;
    DeadlineArming& deadlines_;
    SourceCanonTimings t_;
    SourceCanonRegistry registry_;
    std::atomic<bool> once_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex roots_m_;
    std::vector<std::string> roots_;
};

}  // namespace velmora::library
