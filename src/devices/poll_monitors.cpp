#include "devices/poll_monitors.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"

namespace velmora::devices {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::raat";
// Stop waits this long for monitors whose blocking read is still out.
constexpr auto kStopWait = std::chrono::seconds(30);

asio::awaitable<void> run_body(PollMonitors::Body body, PollClaim claim) {
    co_await body(claim);
    claim.release();  // a body that ended on its own gives its renderer back
}
}  // namespace

struct PollMonitors::Task {
    explicit Task(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;  // emitted on the strand only
    std::uint64_t token = 0;
};

namespace {
template <class T>
void abort(const std::shared_ptr<T>& task) {
    asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::all); });
}
}  // namespace

bool PollClaim::try_claim() const {
    return owner_->try_claim(id_, token_);
}

void PollClaim::release() const {
    owner_->release(id_, token_);
}

void PollMonitors::start_poll_monitor(const std::string& id, Body body) {
    std::shared_ptr<Task> task;
    std::uint64_t token = 0;
    {
        std::lock_guard lk(m_);
        if (stopped_) return;
        if (auto it = handles_.find(id); it != handles_.end()) {
            abort(it->second);
            handles_.erase(it);
            claims_.erase(id);
            VLOG_DEBUG(kTarget, "[volume-poll] cancelled prior monitor for {}", id);
        }
        token = next_token_++;
        task = std::make_shared<Task>(runtime_.io());
        task->token = token;
        handles_[id] = task;
        ++running_;
    }
    asio::co_spawn(task->strand, run_body(std::move(body), PollClaim(*this, id, token)),
                   asio::bind_cancellation_slot(task->cancel.slot(), [this, task](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& err) {
                               if (err.code() != asio::error::operation_aborted)
                                   core::report_panic("volume-poll", err.what());
                           } catch (const std::exception& err) {
                               core::report_panic("volume-poll", err.what());
                           } catch (...) {
                               // Reported through the panic hook, which logs it.
                               core::report_panic("volume-poll", "unknown exception");
                           }
                       }
                       finished();
                   }));
}

bool PollMonitors::try_claim(const std::string& id, std::uint64_t token) {
    std::lock_guard lk(m_);
    auto handle = handles_.find(id);
    const bool registered = handle != handles_.end() && handle->second->token == token;
    auto it = claims_.find(id);
    if (it == claims_.end()) {
        if (!registered) return false;  // replaced before it could start
        claims_.emplace(id, token);
        return true;
    }
    if (it->second == token) return true;
    // A claim left by a replaced monitor (cancelled, ending at its next
    // wait) does not keep the registered one out.
    if (registered) {
        it->second = token;
        return true;
    }
    return false;
}

void PollMonitors::release(const std::string& id, std::uint64_t token) {
    std::lock_guard lk(m_);
    if (auto it = claims_.find(id); it != claims_.end() && it->second == token) claims_.erase(it);
    if (auto it = handles_.find(id); it != handles_.end() && it->second->token == token) handles_.erase(it);
}

void PollMonitors::finished() {
    std::lock_guard lk(m_);
    --running_;
    done_.notify_all();
}

bool PollMonitors::is_polling(const std::string& id) const {
    std::lock_guard lk(m_);
    return claims_.contains(id);
}

bool PollMonitors::is_registered(const std::string& id) const {
    std::lock_guard lk(m_);
    return handles_.contains(id);
}

void PollMonitors::stop() {
    std::unique_lock lk(m_);
    if (std::exchange(stopped_, true)) return;
    for (auto& [id, task] : handles_) abort(task);
    handles_.clear();
    claims_.clear();
    done_.wait_for(lk, kStopWait, [this] { return running_ == 0; });
}

}  // namespace velmora::devices
