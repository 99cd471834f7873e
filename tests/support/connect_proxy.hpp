#pragma once
// An HTTP proxy on 127.0.0.1 that answers every CONNECT by tunnelling to one
// fixed loopback port: a client told to use it reaches a local server under
// any host name (a web view loading "https://app.velmora.example/" reaches a
// local HTTPS stub). Each tunnel runs on its own thread; stop() (or the
// destructor) closes them all and joins.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

class ConnectProxy {
  public:
    explicit ConnectProxy(std::uint16_t target_port);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The authorities asked for ("app.velmora.example:443"), in order.
    std::vector<std::string> targets() const;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
