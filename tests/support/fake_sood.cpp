/*
 * Runs a Python script as a child process that plays a network player, and learns what it heard
 * through a log file. The constructor writes the script and picks its mode from the options. The
 * script creates the log once its UDP socket is bound, which wait_ready() takes as the sign of
 * readiness, and appends each query as a line of hex that queries() turns back into bytes.
 */
#include "support/fake_sood.hpp"
#include "support/eventually.hpp"

#include <fstream>
#include <thread>

namespace velmora::test {

namespace {
// The arguments arrive in the order the constructor passes them. A property is a one-byte key
// length, the key, a two-byte big-endian value length and the value, so "name" with "Study DAC"
// has lengths 4 and 9. On the TCP side the length field counts its own four bytes, hence the read
// of length - 4 and the reply's 12 bytes on top of the body.
constexpr const char* kScript = R"(import binascii, socket, struct, sys, threading, time
addr, name, uid, port, mode, log, info_name = sys.argv[1:8]
GROUP = "239.255.90.90"
def prop(k, v):
    k, v = k.encode(), v.encode()
    return bytes([len(k)]) + k + struct.pack(">H", len(v)) + v
def message(extra):
    props = [(k, v) for k, v in [("name", name), ("unique_id", uid), ("tcp_port", port)] if v] + extra
    return b"SOOD\x02R" + b"".join(prop(k, v) for k, v in props)
def raat():
    t = socket.socket()
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((addr, int(port)))
    t.listen(8)
    while True:
        c, _ = t.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
def read_exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d:
            raise EOFError()
        b += d
    return b
def serve(c):
    try:
        if not info_name:
            return
        read_exact(c, 16)  # BEGIN_KEEPALIVE
        length = struct.unpack(">I", read_exact(c, 4))[0]
        frame = read_exact(c, length - 4)
        if b"get_info" in frame[8:]:
            body = ('{"status":"Success","info":{"name":"%s"}}' % info_name).encode()
            c.sendall(struct.pack(">III", len(body) + 12, 0x80000002, 0) + body)
    except Exception:
        pass
    finally:
        c.close()
threading.Thread(target=raat, daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if mode == "unicast":
    s.bind((addr, 9003))
else:
    s.bind(("", 9003))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(addr)))
open(log, "w").close()
if mode == "silent":
    threading.Event().wait()
if mode == "announce":
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    while True:
        s.sendto(message([]), (GROUP, 9003))
        time.sleep(0.2)
while True:
    data, peer = s.recvfrom(4096)
    if data[:4] != b"SOOD" or data[5:6] != b"Q":
        continue
    with open(log, "a") as f:
        f.write(binascii.hexlify(data).decode() + "\n")
    # A nameless player gives no naming property at all.
    s.sendto(message([("model", "Fake Streamer")] if name else []), peer)
)";
}  // namespace

FakeSoodDevice::FakeSoodDevice(NetnsHarness& ns, const std::filesystem::path& dir, FakeSoodOptions o)
    : log_(dir / "sood-queries.log") {
    std::filesystem::create_directories(dir);
    const auto script = dir / "fake_sood.py";
    std::ofstream(script) << kScript;
    // The first condition that holds picks the mode: with sood false the player is silent even
    // when announce is set, and announce wins over a separate address.
    process_ = &ns.run({"python3", script.string(), o.address.empty() ? ns.ns_address() : o.address, o.name,
                        o.unique_id, std::to_string(o.raat_port),
                        !o.sood              ? "silent"
                        : o.announce         ? "announce"
                        : !o.address.empty() ? "unicast"
                                             : "answer",
                        log_.string(), o.info_name});
}

bool FakeSoodDevice::wait_ready(std::chrono::seconds limit) const {
    // The log appears after the bind and any group join, so a query sent once this is true meets
    // an open socket.
    return eventually([&] { return std::filesystem::exists(log_); }, limit, std::chrono::milliseconds(20));
}

std::vector<std::vector<std::uint8_t>> FakeSoodDevice::queries() const {
    std::vector<std::vector<std::uint8_t>> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::uint8_t> bytes;
        // Two hex digits make one byte: "534f" gives 0x53 and 0x4f. The bound i + 1 leaves out a
        // lone last digit.
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(bytes));
    }
    return out;
}

}  // namespace velmora::test
