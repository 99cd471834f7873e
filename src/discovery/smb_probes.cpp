/*
 * Asks one IPv4 host two things with blocking calls: whether it accepts a connection on the SMB
 * port, and its NetBIOS name. netbios_host_name sends a fixed query over UDP, waits for one
 * datagram and hands it to the parser, which touches no socket. Failures, from a bad address to a
 * timeout, come back as false or nullopt.
 */
#include "discovery/smb_probes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text.hpp"
#include "renderers/device_connect.hpp"

namespace velmora::discovery {

namespace {

// Closes the socket on each early return; copying is barred, since two owners would close the same
// descriptor twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// inet_pton takes only a dotted address, so a host name yields nullopt and no lookup takes place.
std::optional<sockaddr_in> socket_address(const std::string& ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    return sa;
}

// Offsets of a node-status reply: name count, then 18-byte entries.
constexpr std::size_t kNameCountOffset = 56;
constexpr std::size_t kFirstNameOffset = 57;
// 57 + 15 = 72: a reply of this size holds the whole first name, so the parser's loop needs no
// bounds test of its own.
constexpr std::size_t kMinReply = 72;
constexpr std::size_t kNameBytes = 15;

}  // namespace

bool probe_smb_port(const std::string& ip, std::chrono::milliseconds timeout) {
    // Only an address literal is probed; the connect goes through the peer rules.
    if (!socket_address(ip, kSmbPort)) return false;
    const auto host = renderers::DeviceEndpoint::at(ip, kSmbPort);
    return host && renderers::device_connect(*host, timeout).has_value();
}

std::vector<std::uint8_t> netbios_node_status_request() {
    std::vector<std::uint8_t> q = {0x80, 0x94,                               // transaction id
                                   0x00, 0x00,                               // flags
                                   0x00, 0x01,                               // one question
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 32};  // the encoded name's length
    // "*" padded with NULs, first-level encoded: "CK" then thirty "A".
    q.push_back('C');
    // "*" is 0x2A: its halves 2 and 10, added to 'A', give 'C' and 'K'. Each of the 15 NULs gives
    // "AA".
    q.push_back('K');
    q.insert(q.end(), 30, 'A');
    q.push_back(0);
    q.insert(q.end(), {0x00, 0x21, 0x00, 0x01});  // NBSTAT, IN
    return q;
}

std::optional<std::string> parse_node_status_name(std::span<const std::uint8_t> reply) {
    if (reply.size() < kMinReply || reply[kNameCountOffset] == 0) return std::nullopt;
    std::string name;
    for (std::size_t i = 0; i < kNameBytes; ++i) {
        const auto c = reply[kFirstNameOffset + i];
        if (c == 0 || c == ' ') break;
        // Latin-1: each byte is the character of that code.
        if (c < 0x80) {
            name.push_back(static_cast<char>(c));
        } else {
            // Written as two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
            name.push_back(static_cast<char>(0xC0 | (c >> 6)));
            name.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    auto t = std::string(core::trim(name));
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> netbios_host_name(const std::string& ip, std::chrono::milliseconds timeout) {
    const auto to = socket_address(ip, kNetbiosNamePort);
    if (!to) return std::nullopt;
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    timeval tv{};
    // 300 ms gives 0 s and 300000 µs. The timeout must be above zero, as a zero timeval means
    // waiting without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
    // Connected: only the asked host's datagrams are delivered.
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) return std::nullopt;
    const auto q = netbios_node_status_request();
    if (::send(s.fd, q.data(), q.size(), 0) < 0) return std::nullopt;
    std::vector<std::uint8_t> buf(4096);
    // One datagram is read; anything past 4096 bytes is cut, which does not touch the first name.
    const auto n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    return parse_node_status_name({buf.data(), static_cast<std::size_t>(n)});
}

}  // namespace velmora::discovery
