#pragma once
// The subsystems of one program, as its application object lists them in
// start order: each built or not yet built, the set-up points it answers
// and the step that stops it. When a host answers "absent" for a point, the
// set-up step asks this table whose point it is: the absence of a subsystem
// not built yet is expected and named once, at the end of the step; a built
// subsystem (or a point no row claims) answering "absent" is a fault, logged
// at WARN and kept for the program's tests.
//
// Rows are added by the application object's constructor (main thread);
// note_absent may come from the set-up and run threads, so the faults and
// the once-flags are guarded.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

enum class Built : bool { NotYet = false, Yes = true };

struct Subsystem {
    std::string_view name;
    Built built = Built::Yes;
    // The host points this subsystem answers, as the set-up trace names them
    // ("set_proxy_event_handle", "service_start", ...).
    std::vector<std::string_view> points;
    // Run by stop_all, in reverse row order; none: nothing of its own to stop.
    std::function<void()> stop;
};

class SubsystemTable {
  public:
    SubsystemTable() = default;
    explicit SubsystemTable(std::vector<Subsystem> rows) : rows_(std::move(rows)) {}
    SubsystemTable(const SubsystemTable&) = delete;
    SubsystemTable& operator=(const SubsystemTable&) = delete;

    // Appends a row: it starts after, and stops before, the rows already there.
    void add(Subsystem row) { rows_.push_back(std::move(row)); }
    const std::vector<Subsystem>& rows() const noexcept { return rows_; }
    // The row that claims `point`; none when no row does.
    const Subsystem* owner(std::string_view point) const noexcept;

    // A host answered "absent" for `point`: quiet for a subsystem not built
    // yet, a fault otherwise.
    void note_absent(std::string_view point);
    // "point (subsystem)" for each fault noted so far.
    std::vector<std::string> faults() const;
    // Names of the rows not built yet, in row order.
    std::vector<std::string_view> not_built() const;
    // Logs the rows not built yet in one INFO line, the first time only.
    void log_not_built_once();

    // Runs each row's stop step in reverse row order; later calls do nothing.
    void stop_all();

  private:
    std::vector<Subsystem> rows_;
    mutable std::mutex mutex_;
    std::vector<std::string> faults_;
    std::atomic<bool> logged_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace velmora::shell
