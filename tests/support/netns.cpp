#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "support/audio_fixtures.hpp"
#include "support/system_program.hpp"
#include "support/text_files.hpp"

namespace velmora::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct NetnsTimings {
    std::chrono::milliseconds ready_poll{100};
    std::chrono::milliseconds connect_timeout{300};
    std::chrono::milliseconds reap_poll{20};
    // Parallel test processes hold address blocks (a sweep test a whole
    // /24) for their run: a claim waits for one to come free, up to a bound
    // only a stuck holder reaches.
    std::chrono::milliseconds claim_poll{100};
    std::chrono::seconds claim_wait{300};
};
constexpr NetnsTimings kTimings{};

// Host interfaces made by this harness (in this or another test process).
constexpr std::string_view kHostPrefix = "vmh";

std::uint32_t parse_ipv4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t v) {
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// /24 networks holding an address of some interface other than our own veths.
bool subnet_in_use(std::uint32_t subnet) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool used = false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (std::string_view(i->ifa_name).starts_with(kHostPrefix)) continue;
        const auto v = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((v & 0xffffff00u) == subnet) used = true;
    }
    ::freeifaddrs(list);
    return used;
}

fs::path lock_dir() {
    for (const fs::path& dir :
         {fs::path("/run/lock/velmora-netns"), fs::temp_directory_path() / "velmora-netns"}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!ec && ::access(dir.c_str(), W_OK) == 0) return dir;
    }
    return fs::temp_directory_path();
}

fs::path find_ip() {
    return find_program("ip");
}

bool is_permission_error(const std::string& text) {
    return text.find("Operation not permitted") != std::string::npos ||
           text.find("Permission denied") != std::string::npos;
}

bool tcp_answers(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(kTimings.connect_timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            ok = err == 0;
        }
    }
    ::close(fd);
    return ok;
}

// "Registered IP=198.51.100.2 port=49494": gmediarender moves to the next port
// when its port is taken.
int registered_port(const std::string& log) {
    const auto at = log.rfind("Registered IP=");
    if (at == std::string::npos) return 0;
    const auto p = log.find("port=", at);
    if (p == std::string::npos) return 0;
    return std::atoi(log.c_str() + p + 5);
}

}  // namespace

// ---- ChildProcess ----

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped(status);
        return false;
    }
    return r == 0;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return status_;
    if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kTimings.reap_poll);
    if (running()) {
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped(status);
    }
    return status_;
}

void ChildProcess::reaped(int wait_status) {
    reaped_ = true;
    wait_status_ = wait_status;
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::string ChildProcess::status_text() {
    if (running()) return "running";
    if (!reaped_) return "not a child of this process";
    if (WIFSIGNALED(wait_status_))
        return fmt::format("killed by signal {} ({}){}", WTERMSIG(wait_status_),
                           ::strsignal(WTERMSIG(wait_status_)),
                           WCOREDUMP(wait_status_) ? ", core dumped" : "");
    return fmt::format("exited with status {}", WEXITSTATUS(wait_status_));
}

std::string ChildProcess::log() const {
    return read_text(log_);
}

namespace {

// Without the start-up list of every MIME type it registers: that is most of the log.
std::string renderer_log_text(const fs::path& path) {
    std::istringstream in(read_text(path));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("| connmgr] Registering support for") == std::string::npos) out += line + '\n';
    return out;
}

}  // namespace

std::string renderer_report(const Renderer& renderer) {
    std::string out = fmt::format("renderer '{}' on port {}", renderer.friendly_name, renderer.port);
    if (renderer.process)
        out += fmt::format(", pid {}: {}\n--- its output ---\n{}", renderer.process->pid(),
                           renderer.process->status_text(), renderer.process->log());
    out += fmt::format("\n--- its log {} ---\n{}", renderer.log_path.string(),
                       renderer_log_text(renderer.log_path));
    return out;
}

RendererReportOnFailure::~RendererReportOnFailure() {
    if (::testing::Test::HasFailure()) ADD_FAILURE() << renderer_report(renderer_);
}

// ---- NetnsHarness ----

std::expected<std::unique_ptr<NetnsHarness>, NetnsError> NetnsHarness::create(const NetnsOptions& options) {
    if (find_ip().empty()) return std::unexpected(NetnsError{true, "the ip tool is not installed"});
    if (options.prefix < 24 || options.prefix > 30)
        return std::unexpected(NetnsError{false, fmt::format("prefix {} is outside 24..30", options.prefix)});

    std::uint32_t subnet = 0;
    if (!options.subnet.empty()) {
        subnet = parse_ipv4(options.subnet) & 0xffffff00u;
        if (subnet == 0) return std::unexpected(NetnsError{false, "bad subnet " + options.subnet});
    } else {
        for (const char* candidate : {"198.51.100.0", "203.0.113.0", "192.0.2.0"}) {
            if (!subnet_in_use(parse_ipv4(candidate))) {
                subnet = parse_ipv4(candidate);
                break;
            }
        }
        if (subnet == 0)
            return std::unexpected(NetnsError{false, "every documentation network is in use here"});
    }

    std::unique_ptr<NetnsHarness> h(new NetnsHarness());
    h->prefix_ = options.prefix;

    // Claim a block: one lock file per /30, held for the harness's life, so
    // parallel test processes never share addresses or names.
    const std::uint32_t block_size = 1u << (32 - options.prefix);
    const std::uint32_t blocks = 256 / block_size;
    const fs::path locks = lock_dir();
    const std::uint32_t third = (subnet >> 8) & 255;
    std::random_device rd;
    std::int64_t chosen = -1;
    const auto give_up = std::chrono::steady_clock::now() + kTimings.claim_wait;
    for (;;) {
        const std::uint32_t start = rd() % blocks;
        for (std::uint32_t i = 0; i < blocks && chosen < 0; ++i) {
            const std::uint32_t k = (start + i) % blocks;
            std::vector<int> fds;
            bool all = true;
            for (std::uint32_t q = k * block_size / 4; q < (k + 1) * block_size / 4; ++q) {
                const fs::path lock = locks / fmt::format("{}-{}.lock", third, q);
                const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                    if (fd >= 0) ::close(fd);
                    all = false;
                    break;
                }
                fds.push_back(fd);
            }
            if (all) {
                chosen = k;
                h->lock_fds_ = std::move(fds);
            } else {
                for (int fd : fds) ::close(fd);
            }
        }
        if (chosen >= 0 || std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(kTimings.claim_poll);
    }
    if (chosen < 0)
        return std::unexpected(NetnsError{false, "no free address block in " + ipv4_text(subnet)});

    const auto k = static_cast<std::uint32_t>(chosen);
    // Named by the first /30 the block holds, whose lock is ours: a block
    // index names other addresses at another prefix, and the leftover sweep
    // below would take a live harness's link of another prefix away.
    const std::uint32_t first_quarter = k * block_size / 4;
    h->name_ = fmt::format("velmora-{}-{}", third, first_quarter);
    h->host_if_ = fmt::format("{}{}x{}", kHostPrefix, third, first_quarter);
    h->ns_if_ = fmt::format("vmn{}x{}", third, first_quarter);
    h->host_addr_ = ipv4_text(subnet + k * block_size + 1);
    h->ns_addr_ = ipv4_text(subnet + k * block_size + 2);

    // Leftovers of a crashed run that held this block.
    run_tool({"ip", "link", "del", h->host_if_});
    run_tool({"ip", "netns", "del", h->name_});

    ToolResult add = run_tool({"ip", "netns", "add", h->name_});
    if (!add.ok())
        return std::unexpected(NetnsError{is_permission_error(add.err) || geteuid() != 0, add.err});
    h->created_ns_ = true;

    const std::string pfx = std::to_string(options.prefix);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", h->host_if_, "type", "veth", "peer", "name", h->ns_if_, "netns", h->name_},
        // No IPv6 link-local address inside: its duplicate-address wait delays the renderer's bind.
        {"ip", "-n", h->name_, "link", "set", h->ns_if_, "addrgenmode", "none"},
        {"ip", "-n", h->name_, "link", "set", "lo", "up"},
        {"ip", "-n", h->name_, "addr", "add", h->ns_addr_ + "/" + pfx, "dev", h->ns_if_},
        {"ip", "-n", h->name_, "link", "set", h->ns_if_, "up"},
        {"ip", "-n", h->name_, "route", "add", "239.0.0.0/8", "dev", h->ns_if_},
        {"ip", "addr", "add", h->host_addr_ + "/" + pfx, "dev", h->host_if_},
        {"ip", "link", "set", h->host_if_, "up"},
        // Appended: another harness may already hold a multicast route.
        {"ip", "route", "append", "239.0.0.0/8", "dev", h->host_if_},
    };
    for (const auto& step : steps) {
        ToolResult r = run_tool(step);
        if (!r.ok()) {
            std::string cmd;
            for (const auto& a : step) cmd += (cmd.empty() ? "" : " ") + a;
            return std::unexpected(NetnsError{is_permission_error(r.err), fmt::format("{}: {}", cmd, r.err)});
        }
        if (step[2] == "add" && step[1] == "link") h->created_link_ = true;
    }

    h->work_dir_ = fs::temp_directory_path() / fmt::format("velmora-netns-{}-{:08x}", h->name_, rd());
    fs::create_directories(h->work_dir_);
    return h;
}

NetnsHarness::~NetnsHarness() {
    teardown();
}

void NetnsHarness::teardown() {
    for (auto& c : children_) c->stop();
    children_.clear();
    if (created_link_) run_tool({"ip", "link", "del", host_if_});  // removes both ends and their routes
    if (created_ns_) run_tool({"ip", "netns", "del", name_});
    created_link_ = created_ns_ = false;
    for (int fd : lock_fds_) ::close(fd);
    lock_fds_.clear();
    if (!work_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(work_dir_, ec);
    }
}

ChildProcess& NetnsHarness::run(const std::vector<std::string>& argv) {
    const fs::path ip = find_ip();
    std::vector<std::string> full = {ip.string(), "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    // The program by its path: `ip netns exec` searches only the caller's PATH.
    if (!argv.empty())
        if (const fs::path found = find_program(argv[0]); !found.empty()) full[4] = found.string();
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);

    const fs::path log = work_dir_ / fmt::format("child-{}.log", children_.size());
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0) throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
    ::setpgid(pid, pid);  // either side may win the race; both set the same group
    children_.push_back(std::make_unique<ChildProcess>(pid, log));
    return *children_.back();
}

std::optional<std::uint64_t> NetnsHarness::tcp_counter(const std::string& name) {
    ToolResult r = run_tool({find_ip().string(), "netns", "exec", name_, "cat", "/proc/net/snmp"});
    if (!r.ok()) return std::nullopt;
    std::istringstream in(r.out);
    std::vector<std::string> names, values;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Tcp: ")) continue;
        std::istringstream words(line.substr(5));
        auto& into = names.empty() ? names : values;
        for (std::string w; words >> w;) into.push_back(w);
    }
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == name) return std::stoull(values[i]);
    return std::nullopt;
}

std::expected<Renderer, std::string> NetnsHarness::start_gmediarender(const RendererOptions& options) {
    if (!tool_available("gmediarender")) return std::unexpected("gmediarender is not installed");
    Renderer r;
    r.friendly_name = options.friendly_name;
    r.uuid = options.uuid.empty() ? core::uuid_v4() : options.uuid;
    r.log_path = work_dir_ / fmt::format("gmediarender-{}.log", children_.size());
    std::vector<std::string> argv = {
        "gmediarender",
        "-I",
        ns_if_,
        options.realtime ? "--gstout-audiopipe=fakesink sync=true" : "--gstout-audiosink=fakesink",
        "-f",
        r.friendly_name,
        "-u",
        r.uuid,
        "--port",
        std::to_string(options.port),
        "--logfile",
        r.log_path.string()};
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    ChildProcess& child = run(argv);
    r.process = &child;

    const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!child.running())
            return std::unexpected(
                fmt::format("gmediarender exited: {}{}", child.log(), read_text(r.log_path)));
        const std::string log = read_text(r.log_path);
        const int port = registered_port(log);
        // It answers before it has set up its services; an action that early can crash it.
        if (port > 0 && log.find("Ready for rendering.") != std::string::npos &&
            tcp_answers(ns_addr_, port)) {
            r.port = port;
            r.description_url = fmt::format("http://{}:{}/description.xml", ns_addr_, port);
            return r;
        }
        std::this_thread::sleep_for(kTimings.ready_poll);
    }
    child.stop();
    return std::unexpected(fmt::format("gmediarender did not answer within {} ms: {}",
                                       options.ready_timeout.count(), read_text(r.log_path)));
}

}  // namespace velmora::test
