#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 for fakes of cloud services that
// are only reached over TLS. It makes its own self-signed certificate for
// 127.0.0.1 and writes it to ca_file(), which the client under test is given
// as its CA. One request per connection (answers carry "Connection: close");
// each connection is served on its own thread; the handler may be called
// from several threads at once.
//
//   test::HttpsStub stub([](const test::HttpsStub::Request& r) {
//       return test::HttpsStub::Response{200, R"({"ok":true})"};
//   });
//   req.url = stub.base_url() + "/path"; req.ca_file = stub.ca_file();
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velmora::test {

class HttpsStub {
  public:
    struct Request {
        std::string method;
        std::string target;
        std::string headers;  // the raw header block
        std::string body;
    };
    struct Response {
        int status = 200;
        std::string body;
        // Hold the answer until the stub stops (a peer that never answers).
        bool stall = false;
        std::string content_type = "application/json";
    };
    using Handler = std::function<Response(const Request&)>;

    explicit HttpsStub(Handler handler);
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    std::string base_url() const;
    std::uint16_t port() const;
    const std::filesystem::path& ca_file() const;
    std::size_t request_count() const;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
