#include "remote/tunnel_supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process/group_child.hpp"
#include "proxy/catalog_api.hpp"
#include "proxy/refusal_throttle.hpp"
#include "remote/tunnel_client_path.hpp"
#include "remote/tunnel_registration.hpp"

namespace velmora::remote {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kLineBuffer = 8 * 1024;

bool contains(std::string_view line, std::string_view what) {
    return line.find(what) != std::string_view::npos;
}

std::string seconds(std::chrono::milliseconds d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Cuts off and returns the end of `text` that begins a character the next
// piece finishes (at most three bytes); empty when it ends whole.
std::string cut_partial_character(std::string& text) {
    for (std::size_t k = 1; k <= std::min<std::size_t>(3, text.size()); ++k) {
        const auto c = static_cast<unsigned char>(text[text.size() - k]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len <= k) break;
        std::string tail = text.substr(text.size() - k);
        text.resize(text.size() - k);
        return tail;
    }
    return {};
}

// Reads the client's output line by line until it ends or a line is not
// UTF-8. A line longer than the buffer is handed on as its first bytes (a
// character cut there left off) while the rest is read and dropped, so the
// client never writes to a closed pipe and the lines after it still count.
// `on_line` by value: the coroutine outlives the call's temporaries.
asio::awaitable<void> read_client_lines(asio::posix::stream_descriptor& err,
                                        std::function<void(std::string_view)> on_line) {
    std::string buffer;
    bool in_rest = false;  // reading the rest of a long line
    std::string carry;     // a character cut between two of its pieces
    for (;;) {
        auto dyn = asio::dynamic_buffer(buffer, kLineBuffer);
        auto [ec, n] = co_await asio::async_read_until(err, dyn, '\n', asio::as_tuple(asio::use_awaitable));
        const bool cut = ec == asio::error::not_found;  // the buffer is full, the line goes on
        if (ec && !cut && buffer.empty()) co_return;
        std::string piece = ec ? std::exchange(buffer, {}) : buffer.substr(0, n);
        if (!ec) buffer.erase(0, n);
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
        if (in_rest) {
            piece.insert(0, std::exchange(carry, {}));
            if (cut) carry = cut_partial_character(piece);
            if (!core::is_valid_utf8(piece)) co_return;
            in_rest = cut;
        } else {
            std::string rest_start = cut ? cut_partial_character(piece) : std::string();
            if (!core::is_valid_utf8(piece)) co_return;
            on_line(piece);
            in_rest = cut;
            carry = std::move(rest_start);
        }
        if (ec && !cut) co_return;
    }
}

// What folds a line into the ones like it: the line without its digits
// (times, counters), its first bytes only.
std::string line_shape(std::string_view line) {
    constexpr std::size_t kShapeBytes = 256;
    std::string out;
    for (char c : line) {
        if (out.size() >= kShapeBytes) break;
        if (c < '0' || c > '9') out.push_back(c);
    }
    return out;
}

std::set<int> read_pid_file(const fs::path& file) {
    std::set<int> out;
    std::ifstream in(file);
    for (int pid; in >> pid;)
        if (pid > 1) out.insert(pid);
    return out;
}

void write_pid_file(const fs::path& file, const std::set<int>& pids) {
    if (file.empty()) return;
    std::string text;
    for (int pid : pids) text += std::to_string(pid) + '\n';
    // Empty is a state too: no child left to reap.
    if (auto st = core::write_file_atomic(file, text, {.refuse_empty = false, .validate_json = false}); !st)
        VLOG_WARN(kTunnelLogTarget, "[Tunnel] cannot record the tunnel children: {}", st.error().text());
}

// Our tunnel child: this user's process, leader of its own group, running
// the tunnel command line.
bool is_our_tunnel_child(int pid) {
    struct stat st {};
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
    if (::getpgid(pid) != pid) return false;
    std::ifstream in(proc / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return contains(cmdline, std::string_view("tunnel\0--url\0http://127.0.0.1:", 30));
}
}  // namespace

std::optional<std::string> extract_tunnel_url(std::string_view line, std::string_view domain) {
    const auto at = line.find("https://");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at);
    std::size_t end = 0;
    for (; end < rest.size(); ++end) {
        // The client draws a box of '|' around the address; white space
        // (Unicode White_Space, which trim_unicode strips) ends it too.
        const std::string_view tail = rest.substr(end);
        if (tail.front() == '|' || core::trim_unicode(tail).data() != tail.data()) break;
    }
    const std::string_view candidate = rest.substr(0, end);
    if (!contains(candidate, domain)) return std::nullopt;
    return proxy::tunnel_base_url(candidate);
}

core::Result<TunnelClientFile> open_tunnel_client(const std::string& path) {
    if (path.empty()) return core::fail(kNoTunnelClientText);
    if (!fs::path(path).is_absolute())
        return core::fail(fmt::format("tunnel client refused: {} is not an absolute path", path));
    auto file = walk_tunnel_client_path(path);
    if (!file) return std::unexpected(file.error());
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return core::fail(fmt::format("tunnel client not found: {}", path));
    if (!S_ISREG(st.st_mode)) return core::fail(fmt::format("tunnel client refused: {} is not a file", path));
    if (st.st_uid != 0 && st.st_uid != ::getuid())
        return core::fail(fmt::format("tunnel client refused: {} belongs to another user", path));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return core::fail(fmt::format("tunnel client refused: {} is writable by others", path));
    // Judged on the descriptor: the name may lead elsewhere by now.
    const std::string self = fmt::format("/proc/self/fd/{}", file->fd());
    if (::faccessat(file->fd(), "", X_OK, AT_EMPTY_PATH) != 0 && ::access(self.c_str(), X_OK) != 0)
        return core::fail(fmt::format("tunnel client refused: {} is not executable", path));
    return std::move(*file);
}

core::Status check_tunnel_client(const std::string& path) {
    auto file = open_tunnel_client(path);
    if (!file) return std::unexpected(file.error());
    return {};
}

void sweep_stale_tunnel_children(const fs::path& pid_file) {
    if (pid_file.empty()) return;
    for (int pid : read_pid_file(pid_file))
        if (is_our_tunnel_child(pid)) {
            VLOG_INFO(kTunnelLogTarget, "[Tunnel] ending stale tunnel client (pid={})", pid);
            platform::kill_group(pid);
        }
    write_pid_file(pid_file, {});
}

TunnelSupervisor::TunnelSupervisor(core::Runtime& runtime, TunnelSettings settings,
                                   TunnelRegistrations* registrations, TunnelTimings timings)
    : runtime_(runtime), settings_(std::move(settings)), registrations_(registrations), timings_(timings) {}

TunnelSupervisor::~TunnelSupervisor() {
    stop();
}

bool TunnelSupervisor::running() const {
    std::lock_guard lk(mutex_);
    return running_;
}

std::optional<int> TunnelSupervisor::child_pid() const {
    std::lock_guard lk(mutex_);
    return child_;
}

std::uint64_t TunnelSupervisor::stops() const {
    std::lock_guard lk(mutex_);
    return stops_;
}

core::Status TunnelSupervisor::start(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlSlot> url_slot,
                                     UrlCallback on_url) {
    return start_unless_stopped_since(stops(), port, std::move(url_slot), std::move(on_url));
}

void TunnelSupervisor::start_in_background(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlSlot> url_slot,
                                           std::function<void(core::Status)> done) {
    runtime_.post_blocking(
        [this, stops = stops(), port, url_slot = std::move(url_slot), done = std::move(done)]() mutable {
            auto st = start_unless_stopped_since(stops, port, std::move(url_slot), {});
            if (done) done(std::move(st));
        });
}

core::Status TunnelSupervisor::start_unless_stopped_since(std::uint64_t stops, std::uint16_t port,
                                                          std::shared_ptr<proxy::TunnelUrlSlot> url_slot,
                                                          UrlCallback on_url) {
    {
        std::lock_guard lk(mutex_);
        if (running_) return {};  // one supervision per process
    }
    // A stop since `stops` was read wins over this start.
    auto stopped = [this, stops] {
        std::lock_guard lk(mutex_);
        return stops_ != stops;
    };
    auto client = settings_.client_path.empty()
                      ? resolve_tunnel_client(settings_.search, timings_.version_wait, stopped)
                      : core::Result<std::string>(settings_.client_path);
    if (client)
        if (auto ok = check_tunnel_client(*client); !ok) client = std::unexpected(ok.error());
    if (!client) {
        VLOG_ERROR(kTunnelLogTarget, "[Tunnel] {}", client.error().text());
        return std::unexpected(client.error());
    }
    {
        std::lock_guard lk(mutex_);
        if (running_) return {};
        if (stops_ != stops) return core::fail("remote access was stopped before its client was started");
        running_ = true;
        stopping_ = false;
        slot_ = url_slot;
    }
    sweep_stale_tunnel_children(settings_.pid_file);
    auto strand = asio::make_strand(runtime_.io());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    {
        std::lock_guard lk(mutex_);
        cancel_delay_ = [strand, cancel] {
            asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
        };
    }
    asio::co_spawn(strand, supervise(std::move(*client), port, std::move(url_slot), std::move(on_url)),
                   asio::bind_cancellation_slot(cancel->slot(), [this, cancel](std::exception_ptr) {
                       std::lock_guard lk(mutex_);
                       running_ = false;
                       cancel_delay_ = {};
                       ended_cv_.notify_all();
                   }));
    return {};
}

void TunnelSupervisor::stop() {
    std::unique_lock lk(mutex_);
    stopping_ = true;
    ++stops_;
    if (!running_) return;
    if (child_) {
        VLOG_INFO(kTunnelLogTarget, "[Tunnel] shutting down tunnel client (pid={})", *child_);
        platform::kill_group(*child_);
    }
    if (cancel_delay_) cancel_delay_();
    if (!ended_cv_.wait_for(lk, timings_.stop_wait, [&] { return !running_; }))
        VLOG_WARN(kTunnelLogTarget, "[Tunnel] supervision did not end within {} ms",
                  timings_.stop_wait.count());
    if (slot_)
        if (auto g = slot_->lock_or_error()) **g = std::nullopt;
}

void TunnelSupervisor::record_child(int pid) {
    std::lock_guard lk(mutex_);
    child_ = pid;
    if (stopping_) platform::kill_group(pid);  // a stop that came before the child
    auto pids = read_pid_file(settings_.pid_file);
    pids.insert(pid);
    write_pid_file(settings_.pid_file, pids);
}

void TunnelSupervisor::forget_child(int pid) {
    std::lock_guard lk(mutex_);
    if (child_ == pid) child_.reset();
    auto pids = read_pid_file(settings_.pid_file);
    pids.erase(pid);
    write_pid_file(settings_.pid_file, pids);
}

asio::awaitable<void> TunnelSupervisor::supervise(std::string client_path, std::uint16_t port,
                                                  std::shared_ptr<proxy::TunnelUrlSlot> slot,
                                                  UrlCallback on_url) {
    // A stop cancels the pending wait; every wait reports it as an error,
    // so the child is still reaped and the loop ends at its check.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto stopping = [this] {
        std::lock_guard lk(mutex_);
        return stopping_;
    };
    auto clear_slot = [&] {
        if (auto g = slot->lock_or_error()) **g = std::nullopt;
    };
    auto delay = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        asio::steady_timer t(ex, d);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    const std::string label = [&] {
        std::string_view d = settings_.quick_tunnel_domain;
        if (d.starts_with('.')) d.remove_prefix(1);
        return std::string(d.substr(0, d.find('.')));
    }();
    // A client that floods its output is logged a line per shape per interval.
    proxy::RefusalThrottle echoes(core::default_clock(), {timings_.client_line_interval});
    auto backoff = timings_.first_backoff;
    auto grow = [&] { backoff = std::min(backoff * 2, timings_.max_backoff); };
    for (;;) {
        if (stopping()) {
            VLOG_INFO(kTunnelLogTarget, "[Tunnel] shutdown flag set — exiting health loop");
            break;
        }
        sweep_stale_tunnel_children(settings_.pid_file);
        auto client = open_tunnel_client(client_path);
        if (!client) {
            VLOG_ERROR(kTunnelLogTarget, "[Tunnel] {}", client.error().text());
            break;
        }
        VLOG_INFO(kTunnelLogTarget, "[Tunnel] starting: {} tunnel --url http://127.0.0.1:{}", client_path,
                  port);
        auto child = platform::spawn_group_child(
            {client_path, "tunnel", "--url", fmt::format("http://127.0.0.1:{}", port)}, client->fd());
        if (!child) {
            VLOG_ERROR(kTunnelLogTarget, "[Tunnel] failed to spawn tunnel client: {}", child.error().text());
            if (stopping()) break;
            VLOG_WARN(kTunnelLogTarget, "[Tunnel] retrying in {}s", seconds(backoff));
            auto waiting = delay(backoff);
            co_await std::move(waiting);
            grow();
            continue;
        }
        record_child(child->pid);
        bool rate_limited = false;
        bool url_found = false;
        {
            asio::posix::stream_descriptor err(ex, child->stderr_fd);
            auto reading = read_client_lines(err, [&](std::string_view line) {
                if (contains(line, "429") || contains(line, "1015") || contains(line, "Too Many Requests")) {
                    VLOG_WARN(kTunnelLogTarget, "[Tunnel] tunnel client rate limited — backing off");
                    rate_limited = true;
                }
                const bool warn =
                    contains(line, "ERR") || contains(line, "error") || contains(line, "failed");
                if (warn || contains(line, "INF") || contains(line, label)) {
                    if (auto folded = echoes.admit(line_shape(line))) {
                        const std::string more = *folded ? fmt::format(" ({} more like it)", *folded) : "";
                        if (warn)
                            VLOG_WARN(kTunnelLogTarget, "[Tunnel] tunnel client: {}{}", line, more);
                        else
                            VLOG_INFO(kTunnelLogTarget, "[Tunnel] tunnel client: {}{}", line, more);
                    }
                }
                if (auto url = extract_tunnel_url(line, settings_.quick_tunnel_domain)) {
                    VLOG_INFO(kTunnelLogTarget, "[Tunnel] URL acquired");
                    backoff = timings_.first_backoff;
                    if (auto g = slot->lock_or_error()) **g = *url;
                    if (registrations_) registrations_->announce(*url);
                    if (on_url) on_url(*url);
                    url_found = true;
                }
            });
            co_await std::move(reading);
        }
        auto waiting = platform::wait_group_child(child->pid);
        auto status = co_await std::move(waiting);
        if (status)
            VLOG_WARN(kTunnelLogTarget, "[Tunnel] tunnel client exited: exit code: {}", *status);
        else
            VLOG_WARN(kTunnelLogTarget, "[Tunnel] tunnel client wait error: {}", status.error().text());
        forget_child(child->pid);
        clear_slot();
        if (stopping()) break;
        if (rate_limited)
            backoff = timings_.rate_limited_backoff;
        else if (!url_found)
            grow();
        VLOG_WARN(kTunnelLogTarget, "[Tunnel] restarting in {}s (backoff={}s)", seconds(backoff),
                  seconds(backoff));
        auto waiting_restart = delay(backoff);
        co_await std::move(waiting_restart);
    }
}

}  // namespace velmora::remote
