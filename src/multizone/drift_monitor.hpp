#pragma once
// Keeps a playing group together: after a settle it corrects the stored
// offsets once by the residual spread it sees (so the next start is closer),
// then checks every period and seeks members further than the threshold
// (as far as their position steps tell) from the group's median back to it; when
// seeking does not help five checks running it pauses corrections. Whenever
// whole-second positions cannot prove the group within the threshold (each
// stands for a whole second), every member's step is timed (a whole-second
// one to its fine poll), twice, and the check judges on the timed clocks
// only when the two timings agree; a member whose step cannot be timed
// keeps the interval rule. A seek carries the median's milliseconds; a
// member that refuses them is sent the nearest whole second from then on,
// and not at all when that second lies beyond the threshold. Only members
// that play are read; a stopped one leaves the correction. One monitor per
// group, ended by its cancel signal (a later group start, pause or stop).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/timings.hpp"
#include "multizone/multizone_timings.hpp"
#include "multizone/tick_measure.hpp"

namespace velmora::multizone {

struct GroupIo;

// A watched truth value with one sender and one receiver. Sending a value
// or dropping the sender wakes a waiting receiver. The receiver's waits run
// on the signal's strand; the sender may be used from any thread.
class DriftSignal : public std::enable_shared_from_this<DriftSignal> {
  public:
    explicit DriftSignal(boost::asio::io_context& io)
        : strand_(boost::asio::make_strand(io)), timer_(strand_) {}
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    const Strand& strand() const noexcept { return strand_; }
    void send(bool value);
    void drop();
    bool value() const noexcept { return value_.load(); }
    // True when the signal changed before `d` passed. Runs on the strand.
    boost::asio::awaitable<bool> changed_within(core::Millis d);

  private:
    void wake();
    Strand strand_;
    boost::asio::steady_timer timer_;
    std::atomic<bool> changed_{false}, value_{false};
};

// The sending side; dropping it wakes the monitor.
class DriftSender {
  public:
    explicit DriftSender(std::shared_ptr<DriftSignal> s) : s_(std::move(s)) {}
    ~DriftSender() {
        if (s_) s_->drop();
    }
    DriftSender(const DriftSender&) = delete;
    DriftSender& operator=(const DriftSender&) = delete;
    void send(bool v) { s_->send(v); }

  private:
    std::shared_ptr<DriftSignal> s_;
};

// The spread and the median of one set of readings (at least two).
struct DriftFigures {
    std::uint64_t drift_ms = 0;
    std::uint64_t median_ms = 0;
};
DriftFigures drift_figures(const std::vector<PositionSample>& readings);
// How far apart two readings are at least. A whole-second reading (from a
// renderer that reports whole seconds only) says the position lies in
// [p, p + 1000); a finer one is a point. Signed: negative when `a` is behind.
std::int64_t proven_apart_ms(std::uint64_t a_ms, std::uint64_t b_ms) noexcept;
// The least spread of a set of readings that their steps allow.
std::uint64_t proven_spread_ms(const std::vector<PositionSample>& readings) noexcept;
// The largest spread they allow.
std::uint64_t possible_spread_ms(const std::vector<PositionSample>& readings) noexcept;

// The first reading's correction of the stored offsets: members proven
// further than the band from the median move their offset by the clamped
// residual.
// Saves when a profile changed; returns how many changed.
std::size_t apply_residual_corrections(SharedSyncProfiles& store, ProfileFile& file,
                                       const std::vector<PositionSample>& readings, std::uint64_t median_ms);

struct SeekOrder {
    SyncTarget target;
    std::uint64_t from_ms = 0, to_ms = 0;
    std::int64_t delta_ms = 0;
    bool whole_seconds = false;  // sent as the second nearest `to_ms`
    bool operator==(const SeekOrder&) const = default;
};

// The second a member that seeks whole seconds only is sent for `to_ms`:
// the nearest, and none when that is further than the threshold from it.
std::optional<std::uint64_t> nearest_reachable_second(std::uint64_t to_ms) noexcept;

// What one periodic check decided.
struct DriftDecision {
    // NeedsTiming: whole-second readings leave it open whether the group is
    // within the threshold; the caller checks again on timed steps.
    enum class Kind { TooFewReadings, AllGood, WarnRange, NeedsTiming, RadioIgnored, Paused, PauseNow, Seek };
    Kind kind = Kind::TooFewReadings;
    DriftFigures figures;
    std::uint32_t attempt = 0;       // Seek: 1..4; PauseNow: 5
    std::uint64_t seconds_left = 0;  // Paused
    std::vector<SeekOrder> seeks;
};

// The monitor's state between checks; the clock is handed in.
class DriftState {
  public:
    DriftState(bool seekable, DriftTimings timings) : seekable_(seekable), t_(timings) {}
    // `timed`: the positions come from timed steps, each a point, so no
    // whole-second reading widens into its second.
    DriftDecision check(const std::vector<PositionSample>& readings, const std::vector<SyncTarget>& targets,
                        std::chrono::steady_clock::time_point now, bool timed = false);
    std::uint32_t consecutive() const noexcept { return consecutive_; }
    // The member refused a seek with milliseconds: from now on it is sent
    // whole seconds. Gives the order again in whole seconds, or nothing when
    // none can bring it within the threshold.
    std::optional<SeekOrder> seeks_whole_seconds(const SeekOrder& refused);

  private:
    std::optional<SeekOrder> order(const SyncTarget& t, std::uint64_t from_ms, std::uint64_t to_ms) const;
    bool seekable_;
    DriftTimings t_;
    std::uint32_t consecutive_ = 0;
    std::optional<std::chrono::steady_clock::time_point> paused_until_;
    std::vector<std::string> whole_second_seekers_;
};

// "HH:MM:SS" of whole seconds, each at least two digits.
std::string rel_time_target(std::uint64_t secs);
// "H:MM:SS.mmm", the UPnP time form with its fraction.
std::string rel_time_target_ms(std::uint64_t ms);

// Runs until cancelled; spawn it on the signal's strand.
boost::asio::awaitable<void> run_drift_monitor(GroupIo& io, std::vector<SyncTarget> targets,
                                               std::shared_ptr<SharedSyncProfiles> profiles,
                                               ProfileFile& file, std::shared_ptr<DriftSignal> signal,
                                               std::uint32_t duration_secs);

}  // namespace velmora::multizone
