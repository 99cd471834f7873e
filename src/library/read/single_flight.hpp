#pragma once
// Single-flight catalog reads: of all concurrent requests with one key, the
// leader runs the read on the blocking pool under a deadline and publishes
// its outcome; followers wait without holding a thread or a reader slot and
// share it. A leader that is dropped or fails publishes a failure, so no
// follower waits for ever.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "library/read/album_page.hpp"
#include "library/read/read_governance.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

// A one-shot wake-up for one waiting coroutine, with an optional deadline.
// fire() completes the wait whether it comes before or after the wait began:
// a timer cancelled from another thread loses the wake-up when the cancel
// lands before the wait is set up, and the waiter then sleeps for ever. The
// timer is touched only under the lock, and the pending wait stays owned by
// the io context (destroying the context drops the waiter).
class WakeSignal {
  public:
    explicit WakeSignal(const boost::asio::any_io_executor& ex);
    void expires_after(std::chrono::nanoseconds d);
    void fire();
    bool fired() const;
    // Completes when fired or when the deadline passes.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                std::lock_guard lk(m_);
                if (!fired_) {
                    timer_.async_wait(std::move(handler));
                    return;
                }
                boost::asio::post(timer_.get_executor(), [h = std::move(handler)]() mutable {
                    std::move(h)(boost::system::error_code(boost::asio::error::operation_aborted));
                });
            },
            token);
    }

  private:
    mutable std::mutex m_;
    bool fired_ = false;
    boost::asio::steady_timer timer_;
};

// Starts a deadline on a wake-up signal. The steady one expires the signal's
// timer after the duration; a test's fires the signal when it chooses, so a
// deadline cannot pass before the test has set up what it checks.
class DeadlineArming {
  public:
    virtual ~DeadlineArming() = default;
    virtual void arm(const std::shared_ptr<WakeSignal>& signal, std::chrono::nanoseconds d) = 0;
};

class SteadyDeadlineArming final : public DeadlineArming {
  public:
    void arm(const std::shared_ptr<WakeSignal>& signal, std::chrono::nanoseconds d) override {
        signal->expires_after(d);
    }
};

// What a flight answers: a JSON answer, or an album page already written.
using FlightAnswer = std::variant<core::Json, AlbumPageText>;

// The code of a flight that ran past its deadline ("<command> timed out
// after {N}s — work cancelled").
inline constexpr std::string_view kFlightTimedOut = "timed_out";

struct FlightOutcome {
    bool success = false;
    core::Error error;                           // on failure: text and code, as the leader got them
    std::shared_ptr<const FlightAnswer> answer;  // on success: shared by the followers
};

class SingleFlightRegistry {
  public:
    struct Slot {
        std::mutex m;
        std::optional<FlightOutcome> outcome;
        std::vector<std::weak_ptr<WakeSignal>> waiters;
        std::size_t followers = 0;  // joined so far; under the registry's lock
    };
    struct Joined {
        bool leader = false;
        std::shared_ptr<Slot> slot;
    };

    Joined join(const std::string& key);
    void publish(const std::string& key, const std::shared_ptr<Slot>& slot, FlightOutcome outcome);
    // Ends the flight's joining: later callers start a flight of their own.
    // How many joined it (0: nobody waits for what it publishes).
    std::size_t close(const std::string& key, const std::shared_ptr<Slot>& slot);
    static boost::asio::awaitable<FlightOutcome> await_result(std::shared_ptr<Slot> slot);
    std::size_t flights() const;
    // Followers waiting on the flight of `key` (0 when there is none).
    std::size_t waiting(const std::string& key) const;

  private:
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> flights_;
};

// The work of a flight: runs on the blocking pool with the flight's token
// and the interactive flag.
using FlightWork = std::function<core::Result<core::Json>(const CancelHandle&, bool)>;
using PageTextFlightWork = std::function<core::Result<AlbumPageText>(const CancelHandle&, bool)>;

class SingleFlightReads {
  public:
    SingleFlightReads(core::Runtime& runtime, ReadGovernance& governance)
        : runtime_(runtime), gov_(governance), deadlines_(steady_) {}
    SingleFlightReads(core::Runtime& runtime, ReadGovernance& governance, DeadlineArming& deadlines)
        : runtime_(runtime), gov_(governance), deadlines_(deadlines) {}

    boost::asio::awaitable<core::Result<core::Json>> read(std::string command, std::string params,
                                                          std::chrono::nanoseconds deadline, bool interactive,
                                                          FlightWork work);
    boost::asio::awaitable<core::Result<AlbumPageText>> read(std::string command, std::string params,
                                                             std::chrono::nanoseconds deadline,
                                                             bool interactive, PageTextFlightWork work);
    SingleFlightRegistry& registry() noexcept { return registry_; }

  private:
    template <class T>
    boost::asio::awaitable<core::Result<T>> read_as(
        std::string command, std::string params, std::chrono::nanoseconds deadline, bool interactive,
        std::function<core::Result<T>(const CancelHandle&, bool)> work);

    core::Runtime& runtime_;
    ReadGovernance& gov_;
    SteadyDeadlineArming steady_;
    DeadlineArming& deadlines_;
    SingleFlightRegistry registry_;
};

// Runs fn on the blocking pool and waits at most `deadline` for it; nullopt
// when the deadline came first (fn runs on, its result is dropped). An
// exception leaving fn becomes the error "task failed: <what>".
template <class T>
struct BlockingOutcome {
    std::optional<T> value;
    std::optional<std::string> failure;
    bool timed_out = false;
};
boost::asio::awaitable<BlockingOutcome<core::Result<core::Json>>> run_blocking_until(
    core::Runtime& runtime, std::chrono::nanoseconds deadline, std::function<core::Result<core::Json>()> fn);
boost::asio::awaitable<BlockingOutcome<core::Result<core::Json>>> run_blocking_until(
    core::Runtime& runtime, std::chrono::nanoseconds deadline, std::function<core::Result<core::Json>()> fn,
    DeadlineArming& deadlines);

}  // namespace velmora::library
