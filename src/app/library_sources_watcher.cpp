#include "app/library_sources_watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/library_sources_file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::app {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::library_sources";
constexpr std::string_view kFileName = "library_sources.json";
}  // namespace

struct LibrarySourcesWatcher::Io {
    explicit Io(asio::io_context& io) : desc(io), timer(io) {}
    asio::posix::stream_descriptor desc;
    asio::steady_timer timer;
};

LibrarySourcesWatcher::LibrarySourcesWatcher(core::Runtime& runtime, LibrarySourcesFile& file,
                                             std::shared_ptr<SharedSourceList> list, Callback on_reload,
                                             SourcesWatcherTimings t)
    : runtime_(runtime), file_(file), list_(std::move(list)), on_reload_(std::move(on_reload)), t_(t) {}

LibrarySourcesWatcher::~LibrarySourcesWatcher() {
    stop();
}

void LibrarySourcesWatcher::start() {
    const auto& target = file_.path();
    if (!target.has_parent_path()) {
        VLOG_WARN(kTarget, "[Sources] cannot determine parent directory for file watcher");
        return;
    }
    const auto dir = target.parent_path();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        VLOG_ERROR(kTarget, "[Sources] failed to create file watcher: {}", std::strerror(errno));
        return;
    }
    // A rename onto the file is its modification; removals are not watched.
    if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO) < 0) {
        VLOG_ERROR(kTarget, "[Sources] failed to watch {}: {}", dir.string(), std::strerror(errno));
        ::close(fd);
        return;
    }
    VLOG_INFO(kTarget, "[Sources] watching {} for changes", dir.string());
    io_ = std::make_shared<Io>(runtime_.io());
    io_->desc.assign(fd);
    watching_.store(true);
    asio::co_spawn(runtime_.io(), run(fd), asio::detached);
}

void LibrarySourcesWatcher::stop() {
    if (!io_) return;
    asio::post(runtime_.io(), [io = io_] {
        boost::system::error_code ec;
        io->desc.close(ec);
        io->timer.cancel();
    });
}

asio::awaitable<void> LibrarySourcesWatcher::run(int) {
    auto io = io_;
    std::optional<std::uint64_t> last = file_.library_sources_content_hash();
    alignas(inotify_event) char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await io->desc.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            ec == asio::error::eof) {
            VLOG_INFO(kTarget, "[Sources] file watcher channel closed — stopping");
            break;
        }
        if (ec) {
            VLOG_WARN(kTarget, "[Sources] file watcher error: {}", ec.message());
            continue;
        }
        // Each relevant event is handled on its own: a burst costs one reload.
        for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                VLOG_WARN(kTarget, "[Sources] file watcher error: event queue overflow");
                continue;
            }
            if (ev->len == 0 || std::string_view(ev->name) != kFileName) continue;
            io->timer.expires_after(t_.settle);
            boost::system::error_code tec;
            co_await io->timer.async_wait(asio::redirect_error(asio::use_awaitable, tec));
            if (!io->desc.is_open()) break;
            const auto now = file_.library_sources_content_hash();
            if (now == last) continue;
            auto loaded = file_.load_library_sources();
            if (!loaded) {
                VLOG_WARN(kTarget, "[Sources] failed to reload after file change: {}", loaded.error().text());
                continue;
            }
            VLOG_INFO(kTarget, "[Sources] reloaded {} sources from disk", loaded->size());
            std::unique_lock lk(list_->m);
            list_->sources = std::move(*loaded);
            list_->version.fetch_add(1);
            last = now;
            if (on_reload_ && now) on_reload_(*now, list_->sources);
        }
        if (!io->desc.is_open()) {
            VLOG_INFO(kTarget, "[Sources] file watcher channel closed — stopping");
            break;
        }
    }
    watching_.store(false);
}

}  // namespace velmora::app
