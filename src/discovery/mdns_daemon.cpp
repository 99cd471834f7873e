/*
 * Runs Avahi's embeddable core on its own thread and turns its callbacks into MdnsEvents. create
 * sets up the event loop, then the server, then starts the thread; browse hangs a Browse on that
 * server, on_browse opens resolvers for instances that appear, and their answers come back through
 * on_resolve. The stack is handed raw pointers to the Impl, Browse and Resolver objects, so these
 * live on the heap and must stay put until their handles are freed. Callers and the stack's thread
 * share the browse map under the poll's lock, which the stack already holds while it runs a
 * callback.
 */
#include "discovery/mdns_daemon.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <map>
#include <mutex>
#include <tuple>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"

namespace velmora::discovery {

namespace {

// Bounds what announcements on the network can make the stack hold per browse.
constexpr std::size_t kMaxResolversPerBrowse = 256;

void log_from_stack(AvahiLogLevel level, const char* text) {
    const std::string_view t = core::kMdnsDaemonTarget;
    switch (level) {
        case AVAHI_LOG_ERROR:
            VLOG_ERROR(t, "{}", text);
            break;
        case AVAHI_LOG_WARN:
            VLOG_WARN(t, "{}", text);
            break;
        case AVAHI_LOG_NOTICE:
        case AVAHI_LOG_INFO:
            VLOG_INFO(t, "{}", text);
            break;
        default:
            VLOG_DEBUG(t, "{}", text);
            break;
    }
}

// Owns an Avahi list. Adding puts a new node in front and returns the new head, so `list` is
// reassigned on each add; with nothing added it stays null, which avahi_string_list_free accepts.
struct StringList {
    AvahiStringList* list = nullptr;
    ~StringList() { avahi_string_list_free(list); }
    void add(const std::string& s) { list = avahi_string_list_add(list, s.c_str()); }
};

std::string error_text(int code) {
    return avahi_strerror(code);
}

}  // namespace

bool is_interface_name(const std::string& name) noexcept {
    if (name.empty() || name.size() > 15) return false;
    // Read as unsigned, bytes from 0x80 up pass; as plain char they could be negative and fail `c
    // <= ' '`.
    for (unsigned char c : name)
        if (c <= ' ' || c == '/' || c == 0x7f) return false;
    return true;
}

std::string mdns_type_without_domain(std::string type) {
    while (!type.empty() && type.back() == '.') type.pop_back();
    constexpr std::string_view kLocal = ".local";
    // Trailing dots are gone by now, so "_raop._tcp.local." is down to 16 bytes and loses the last
    // 6, leaving "_raop._tcp". The strict `>` keeps a bare ".local" from becoming empty. The match
    // is case-sensitive.
    if (type.size() > kLocal.size() && type.ends_with(kLocal)) type.resize(type.size() - kLocal.size());
    return type;
}

struct MdnsDaemon::Impl {
    struct Browse;
    // One resolver per instance, interface, protocol and address family.
    using ResolverKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, AvahiProtocol>;
    struct Resolver {
        Browse* browse = nullptr;
        // A copy of the map key: on_resolve is given only the Resolver and needs the key to drop
        // its own entry.
        ResolverKey key;
        AvahiSServiceResolver* handle = nullptr;
    };
    struct Browse {
        Impl* impl = nullptr;
        int id = 0;
        std::string type;
        MdnsEventHandler handler;
        AvahiSServiceBrowser* handle = nullptr;
        std::map<ResolverKey, std::unique_ptr<Resolver>> resolvers;
    };

    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    // Set only once the thread has started, so an Impl dropped halfway through create frees what
    // it has without stopping a loop that never ran.
    bool running = false;
    int next_id = 1;
    // Touched only with the poll's lock held (or after the thread ended).
    std::map<int, std::unique_ptr<Browse>> browses;

    // The order matters. Once the stop has joined the thread no callback can run, so the map may
    // be used without the lock. Browser and resolver handles belong to the server and go before
    // it; the server still uses the poll's timers and watches while it is freed, so the poll goes
    // last.
    ~Impl() {
        if (running) avahi_threaded_poll_stop(poll);
        for (auto& [id, b] : browses) free_browse(*b);
        browses.clear();
        if (server) avahi_server_free(server);
        if (poll) avahi_threaded_poll_free(poll);
    }

    // Needs the lock held or the thread ended. Gives up the handles but not the Browse itself;
    // callers erase that afterwards, when the stack no longer has a pointer to it.
    static void free_browse(Browse& b) {
        for (auto& [k, r] : b.resolvers) avahi_s_service_resolver_free(r->handle);
        b.resolvers.clear();
        if (b.handle) avahi_s_service_browser_free(b.handle);
        b.handle = nullptr;
    }

    void broadcast_error(const std::string& text) {
        for (auto& [id, b] : browses) b->handler(MdnsEvent{MdnsEvent::Kind::Error, {}, text});
    }

    // Only a failure is passed on; other state changes are dropped. The error is read from `s`
    // because the stack may call this while avahi_server_new is still running, when the Impl's
    // `server` is null and there are no browses to tell.
    static void on_server_state(AvahiServer* s, AvahiServerState state, void* self) {
        if (state != AVAHI_SERVER_FAILURE || !self) return;
        static_cast<Impl*>(self)->broadcast_error(error_text(avahi_server_errno(s)));
    }

    // A null name or type becomes empty and a null or empty domain counts as "local", so full_name
    // still ends in a domain and a dot.
    static MdnsService base_service(const char* name, const char* type, const char* domain) {
        MdnsService s;
        s.name = name ? name : "";
        s.type = type ? type : "";
        const std::string dom = domain && *domain ? domain : "local";
        s.full_name = s.name + "." + s.type + "." + dom + ".";
        return s;
    }

    static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* data) {
        auto& b = *static_cast<Browse*>(data);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                b.handler(MdnsEvent{MdnsEvent::Kind::Found, base_service(name, type, domain), {}});
                for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
                    ResolverKey key{iface, proto, name, family};
                    // An instance takes up to two resolvers, so 128 instances can fill the 256
                    // places. Past that an instance is still reported as Found but gets no
                    // resolver, until a removal or a failed resolve makes room.
                    if (b.resolvers.contains(key) || b.resolvers.size() >= kMaxResolversPerBrowse) continue;
                    auto r = std::make_unique<Resolver>();
                    r->browse = &b;
                    r->key = key;
                    r->handle =
                        avahi_s_service_resolver_new(b.impl->server, iface, proto, name, type, domain, family,
                                                     AvahiLookupFlags(0), &on_resolve, r.get());
                    // A resolver that could not be created is dropped here, so handles in the map
                    // are never null and can be freed without a check.
                    if (r->handle) b.resolvers.emplace(key, std::move(r));
                }
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                b.handler(MdnsEvent{MdnsEvent::Kind::Removed, base_service(name, type, domain), {}});
                for (auto it = b.resolvers.begin(); it != b.resolvers.end();) {
                    const auto& [ki, kp, kn, kf] = it->first;
                    // The address family is left out of the match, so the IPv4 and IPv6 resolvers
                    // of the instance both go. The same name on another interface or protocol
                    // keeps its own.
                    if (ki == iface && kp == proto && kn == (name ? name : "")) {
                        avahi_s_service_resolver_free(it->second->handle);
                        it = b.resolvers.erase(it);
                    } else {
                        ++it;
                    }
                }
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                b.handler(
                    MdnsEvent{MdnsEvent::Kind::Error, {}, error_text(avahi_server_errno(b.impl->server))});
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    // A resolver stays open after it has found something, so changed data brings another Resolved
    // event. Each call carries at most one address, and an instance reachable over IPv4 and IPv6
    // is reported by each of its two resolvers; a handler has to merge them.
    static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char* type, const char* domain, const char* host_name,
                           const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* data) {
        auto* r = static_cast<Resolver*>(data);
        Browse& b = *r->browse;
        if (event != AVAHI_RESOLVER_FOUND) {
            // Timed out or gone: a later announcement makes a new one.
            avahi_s_service_resolver_free(r->handle);
            b.resolvers.erase(r->key);  // frees r
            return;
        }
        MdnsService s = base_service(name, type, domain);
        s.host_name = host_name ? host_name : "";
        s.port = port;
        if (address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            if (avahi_address_snprint(text, sizeof text, address)) s.addresses.emplace_back(text);
        }
        for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
            char* key = nullptr;
            char* value = nullptr;
            // The call allocates key and value, hence the two frees below. An entry without "="
            // has a null value: "flag" becomes {"flag", ""}, the same as "flag=".
            if (avahi_string_list_get_pair(l, &key, &value, nullptr) != 0) continue;
            s.txt.emplace_back(key ? key : "", value ? value : "");
            avahi_free(key);
            avahi_free(value);
        }
        b.handler(MdnsEvent{MdnsEvent::Kind::Resolved, std::move(s), {}});
    }

    // Runs once, on the loop's own thread, which is what lets it name that thread. It then frees
    // its own timer.
    static void name_thread(AvahiTimeout* t, void* api) {
        core::set_thread_name("mdns-daemon");
        static_cast<const AvahiPoll*>(api)->timeout_free(t);
    }
};

MdnsDaemon::MdnsDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsDaemon::~MdnsDaemon() = default;

core::Result<std::unique_ptr<MdnsDaemon>> MdnsDaemon::create(MdnsDaemonConfig config) {
    static std::once_flag log_once;
    // Avahi's log function is one setting for the whole process, so it is set once however many
    // daemons are created.
    std::call_once(log_once, [] { avahi_set_log_function(&log_from_stack); });

    auto impl = std::make_unique<Impl>();
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) return core::fail("could not create the event loop");

    AvahiServerConfig sc;
    avahi_server_config_init(&sc);
    // A browser only: nothing of this machine is announced, and no query
    // goes to a unicast DNS server.
    sc.publish_hinfo = 0;
    sc.publish_addresses = 0;
    sc.publish_workstation = 0;
    sc.publish_domain = 0;
    sc.publish_a_on_ipv6 = 0;
    sc.publish_aaaa_on_ipv4 = 0;
    sc.disable_publishing = 1;
    sc.enable_wide_area = 0;
    sc.enable_reflector = 0;
    sc.disallow_other_stacks = 0;  // a system responder may share the port
    StringList deny, allow;
    for (const auto& n : config.deny_interfaces) deny.add(n);
    for (const auto& n : config.allow_interfaces) allow.add(n);
    // The config gets copies because avahi_server_config_free frees the lists it holds, while
    // `deny` and `allow` free their own; sharing them would free each list twice.
    sc.deny_interfaces = avahi_string_list_copy(deny.list);
    sc.allow_interfaces = avahi_string_list_copy(allow.list);
    int error = 0;
    impl->server = avahi_server_new(avahi_threaded_poll_get(impl->poll), &sc, &Impl::on_server_state,
                                    impl.get(), &error);
    // The server keeps its own copy of the config, so this one goes whether or not the server came
    // up.
    avahi_server_config_free(&sc);
    if (!impl->server) return core::fail(error_text(error));

    const AvahiPoll* api = avahi_threaded_poll_get(impl->poll);
    timeval now{};
    // A timer with no delay, added before the loop starts and so without the lock; it fires when
    // the thread begins to run.
    api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &Impl::name_thread, const_cast<AvahiPoll*>(api));
    if (avahi_threaded_poll_start(impl->poll) < 0) return core::fail("could not start the event loop");
    impl->running = true;
    // The constructor is private, so std::make_unique could not call it. Moving the pointer leaves
    // the Impl at the address already given to the stack.
    return std::unique_ptr<MdnsDaemon>(new MdnsDaemon(std::move(impl)));
}

core::Result<int> MdnsDaemon::browse(const std::string& type, MdnsEventHandler on_event) {
    auto& i = *impl_;
    // Held until the browse is in the map, so the stack's thread cannot deliver its first event
    // before then.
    avahi_threaded_poll_lock(i.poll);
    auto b = std::make_unique<Impl::Browse>();
    b->impl = &i;
    b->id = i.next_id++;
    b->type = mdns_type_without_domain(type);
    b->handler = std::move(on_event);
    // The raw pointer stays valid when `b` moves into the map, since only the unique_ptr moves.
    b->handle = avahi_s_service_browser_new(i.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b->type.c_str(),
                                            nullptr, AvahiLookupFlags(0), &Impl::on_browse, b.get());
    // Read before `b` is moved away. Ids count up from 1, and a browse that fails uses one up too.
    core::Result<int> out = b->id;
    if (!b->handle)
        out = core::fail(error_text(avahi_server_errno(i.server)));
    else
        i.browses.emplace(b->id, std::move(b));
    avahi_threaded_poll_unlock(i.poll);
    return out;
}

// Taking the lock waits for a callback in progress to finish. An unknown or already stopped id
// does nothing.
void MdnsDaemon::stop_browse(int id) {
    auto& i = *impl_;
    avahi_threaded_poll_lock(i.poll);
    if (auto it = i.browses.find(id); it != i.browses.end()) {
        Impl::free_browse(*it->second);
        i.browses.erase(it);
    }
    avahi_threaded_poll_unlock(i.poll);
}

}  // namespace velmora::discovery
