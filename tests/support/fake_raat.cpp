/*
 * Up to two threads run here, one accepting TCP connections and one answering UDP queries, and
 * both block in poll on their socket together with wake_fd_. Writing to that descriptor is what
 * ends them. A TCP connection is parsed into a RaatRequest, recorded, handed to the script,
 * answered according to the kind returned, and closed. m_ guards the script and the recorded
 * requests, while the query count is atomic.
 */
#include "support/fake_raat.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::test {

namespace {
// Big-endian: bytes 00 00 00 10 give 16. The bytes are widened before shifting because a plain int
// could overflow at 24 bits.
std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
    return a;
}
// Waits for `fd` or the wake descriptor; false when woken.
bool wait_readable(int fd, int wake) {
    // A peer that hangs up also counts as readable, and the recv that follows then reports it. A
    // failed poll, such as one interrupted by a signal, is simply repeated.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    // The wake descriptor wins even when fd has data waiting.
    return !(p[1].revents & POLLIN);
}
// TCP may deliver a frame in pieces, so this loops until n bytes are in. False means closed,
// failed or woken; n = 0 succeeds without waiting.
bool read_exact(int fd, int wake, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd, wake)) return false;
        const auto r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}
// A property is a one-byte key length, the key, a two-byte big-endian value length and the value.
// Port 9100 gives 08 "tcp_port" 00 04 "9100".
std::string sood_answer(std::optional<std::uint16_t> tcp_port) {
    auto prop = [](const std::string& k, const std::string& v) {
        std::string out(1, static_cast<char>(k.size()));
        out += k;
        out.push_back(static_cast<char>(v.size() >> 8));
        out.push_back(static_cast<char>(v.size() & 0xff));
        return out + v;
    };
    // The \x02 escape ends at 'R', which is not a hex digit, so the prefix is exactly six bytes.
    std::string out = std::string("SOOD\x02R", 6) + prop("name", "Fake RAAT");
    if (tcp_port) out += prop("tcp_port", std::to_string(*tcp_port));
    return out;
}
}  // namespace

FakeRaatDevice::FakeRaatDevice(FakeRaatOptions options, Script script)
    : o_(std::move(options)), script_(std::move(script)) {
    // Created before either thread starts, since both poll it from their first wait.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (o_.tcp) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = address_of(o_.address, o_.port);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("fake RAAT device cannot listen");
        // With port 0 the kernel picks one, so the real number is read back and stored before the
        // constructor returns.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        tcp_thread_ = std::jthread([this](std::stop_token st) { serve_tcp(st); });
    }
    if (o_.sood_port) {
        udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = address_of(o_.address, *o_.sood_port);
        if (::bind(udp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("fake RAAT device cannot bind its SOOD port");
        sood_thread_ = std::jthread([this](std::stop_token st) { serve_sood(st); });
    }
}

FakeRaatDevice::~FakeRaatDevice() {
    // Both threads are joined before the descriptors are closed, so neither can poll a number that
    // has been reused.
    stop();
    for (int fd : {listen_fd_, udp_fd_, wake_fd_})
        if (fd >= 0) ::close(fd);
}

void FakeRaatDevice::stop() {
    // The counter is never read back, so one write wakes both threads and keeps every later wait
    // awake. The joinable checks allow a second call, such as the destructor's after an explicit
    // stop().
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (tcp_thread_.joinable()) tcp_thread_.join();
    if (sood_thread_.joinable()) sood_thread_.join();
}

void FakeRaatDevice::set_script(Script script) {
    std::lock_guard lk(m_);
    script_ = std::move(script);
}

std::vector<RaatRequest> FakeRaatDevice::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

void FakeRaatDevice::serve_tcp(std::stop_token) {
    // The stop token goes unread, as it could not interrupt a blocking poll; wake_fd_ does that.
    while (wait_readable(listen_fd_, wake_fd_)) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        RaatRequest req;
        std::uint8_t head[16];
        bool ok = read_exact(c, wake_fd_, head, 16);
        if (ok) {
            // The length field counts the whole frame, its own four bytes included, so 16 means
            // that these 16 bytes are the entire keepalive.
            req.keepalive_first = get_u32(head) == 16 && get_u32(head + 4) == 0x80000004;
            std::uint8_t fh[12];
            ok = req.keepalive_first && read_exact(c, wake_fd_, fh, 12);
            if (ok) {
                const auto len = get_u32(fh);
                req.type = get_u32(fh + 4);
                req.sequence = get_u32(fh + 8);
                // The 12 header bytes are already read: a length of 20 leaves 8 bytes of payload.
                // A length under 12 gives an empty payload instead of wrapping to a huge size.
                std::string payload(len >= 12 ? len - 12 : 0, '\0');
                ok = read_exact(c, wake_fd_, reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
                req.payload = std::move(payload);
            }
        }
        // An incomplete or misordered request is neither recorded nor shown to the script, and the
        // next connection is served.
        if (!ok) {
            ::close(c);
            continue;
        }
        // The script is copied under the lock but run outside it, so it may itself call requests()
        // or set_script(). The request is recorded first, so a client that has its reply will find
        // it in requests().
        Script script;
        {
            std::lock_guard lk(m_);
            requests_.push_back(req);
            script = script_;
        }
        // Without a script the connection is closed unanswered.
        const auto answer = script ? script(req) : RaatAnswer::drop();
        if (answer.kind == RaatAnswer::Kind::Reply) {
            std::string frame;
            // The length includes the 12 header bytes, so a 5-byte body gives 17.
            put_u32(frame, static_cast<std::uint32_t>(answer.body.size() + 12));
            put_u32(frame, answer.type);
            // Echoes the request's sequence number so the client can match the reply to it.
            put_u32(frame, req.sequence);
            frame += answer.body;
            (void)!::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
        } else if (answer.kind == RaatAnswer::Kind::BadFrame) {
            std::string frame;
            // A length of 4 is less than the 12-byte header that is sent.
            put_u32(frame, 4);
            put_u32(frame, answer.type);
            put_u32(frame, req.sequence);
            (void)!::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
        } else if (answer.kind == RaatAnswer::Kind::Reset) {
            // Lingering with a zero timeout makes the close below send a reset instead of an
            // orderly end.
            const linger abort{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (answer.kind == RaatAnswer::Kind::Silent) {
            // Until the client gives up and closes.
            std::uint8_t sink[64];
            // Discards input until the client closes or stop() wakes the thread. Later connections
            // wait in the backlog meanwhile.
            while (wait_readable(c, wake_fd_) && ::recv(c, sink, sizeof sink, 0) > 0) {
            }
        }
        ::close(c);
    }
}

void FakeRaatDevice::serve_sood(std::stop_token) {
    while (wait_readable(udp_fd_, wake_fd_)) {
        std::uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The size test comes first, so a failed receive (-1) or a short datagram is skipped
        // before its bytes are compared.
        if (n < 6 || std::string(reinterpret_cast<char*>(buf), 4) != "SOOD") continue;
        // Counted before the answer is sent, so a client holding an answer sees its query in
        // sood_queries().
        ++sood_queries_;
        const auto answer = sood_answer(o_.sood_tcp_port);
        ::sendto(udp_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace velmora::test
