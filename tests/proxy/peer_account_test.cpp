// Whose a loopback connection is: the kernel's socket diagnostics and the
// /proc/net/tcp table behind them name the account that opened the peer's
// socket, for a real connection on 127.0.0.1; a connection that is gone has
// no owner.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/netif/socket_owner.hpp"

namespace velmora::platform {
namespace {

sockaddr_storage end_of(int fd, bool peer) {
    sockaddr_storage out{};
    socklen_t len = sizeof out;
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&out), &len);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len);
    return out;
}

std::string proc_tcp() {
    std::ifstream in("/proc/net/tcp");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The client's end opened by `uid`: by a child process of that account
// when that is not ours (it holds the connection until the test closes its
// side), else here. Returns the child's pid, 0 when none.
pid_t connect_as(uid_t uid, const sockaddr_storage& to, int& client) {
    if (uid == ::geteuid()) {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
        return 0;
    }
    client = -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls between fork and exit.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) ::_exit(1);
        char byte;
        (void)!::read(fd, &byte, 1);
        ::_exit(0);
    }
    return pid;
}

// As root, the peer is opened by another account (nobody's), so the owner
// found cannot be this process's own by chance.
TEST(SocketOwner, TheKernelAndItsTableNameTheAccountOfALoopbackPeer) {
    const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // A child that could not connect fails the accept rather than hangs it.
    timeval bound{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    int client = -1;
    const pid_t child = connect_as(owner, end_of(listener, false), client);
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    const sockaddr_storage local = end_of(served, false), remote = end_of(served, true);

    SocketOwnerLookup owners;
    EXPECT_EQ(owners.peer_owner(local, remote), owner);
    EXPECT_EQ(peer_owner_in_table(proc_tcp(), local, remote), owner);

    if (client >= 0) ::close(client);
    ::close(served);
    ::close(listener);
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    sockaddr_storage gone = remote;
    reinterpret_cast<sockaddr_in&>(gone).sin_port = 0;
    EXPECT_EQ(owners.peer_owner(local, gone), std::nullopt);
    EXPECT_EQ(peer_owner_in_table(proc_tcp(), local, gone), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform
