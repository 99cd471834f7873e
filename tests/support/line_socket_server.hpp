#pragma once
// A Unix-socket server of one request line per connection, standing in for
// the background service's request socket: it reads the line and hands the
// connection to `answer`, which writes (or not) what the test needs.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace velmora::test {

class LineSocketServer {
  public:
    using Socket = boost::asio::local::stream_protocol::socket;
    using Answer = std::function<void(Socket&, const std::string& request)>;
    LineSocketServer(std::filesystem::path path, Answer answer);
    ~LineSocketServer();
    LineSocketServer(const LineSocketServer&) = delete;
    LineSocketServer& operator=(const LineSocketServer&) = delete;

  private:
    std::filesystem::path path_;
    Answer answer_;
    boost::asio::io_context io_;
    boost::asio::local::stream_protocol::acceptor acceptor_{io_};
    std::atomic<bool> stop_{false};
    std::jthread thread_;
};

// Writes all of `bytes`; errors are the test's to see in the client.
void write_all(LineSocketServer::Socket& s, const std::string& bytes);

}  // namespace velmora::test
