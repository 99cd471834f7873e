#include "support/line_socket_server.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace velmora::test {

using boost::asio::local::stream_protocol;

LineSocketServer::LineSocketServer(std::filesystem::path path, Answer answer)
    : path_(std::move(path)), answer_(std::move(answer)) {
    acceptor_.open();
    acceptor_.bind(stream_protocol::endpoint(path_.string()));
    acceptor_.listen();
    thread_ = std::jthread([this] {
        for (;;) {
            Socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_) return;
            std::string line;
            auto n = boost::asio::read_until(s, boost::asio::dynamic_buffer(line), '\n', ec);
            answer_(s, line.substr(0, n ? n - 1 : 0));
        }
    });
}

LineSocketServer::~LineSocketServer() {
    stop_ = true;
    boost::system::error_code ec;
    Socket poke(io_);
    poke.connect(stream_protocol::endpoint(path_.string()), ec);
}

void write_all(LineSocketServer::Socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes), ec);
}

}  // namespace velmora::test
