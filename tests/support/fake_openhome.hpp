#pragma once
// A fake OpenHome Playlist service on 127.0.0.1: records every action with
// its body, answers Insert with a scripted NewId text, and can fault one
// action. Also serves an OpenHome-only device description.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace velmora::test {

class FakeOpenHome {
  public:
    FakeOpenHome();
    ~FakeOpenHome();

    std::string control_url() const { return server_.url("/Playlist/control"); }
    std::string description_url() const { return server_.url("/description.xml"); }
    HttpServer& server() { return server_; }

    void set_new_id_text(std::string text);  // "" = no NewId element
    void fail_next(std::string action, int http_status);
    // The next call of `action` gets no answer: the connection is closed.
    void drop_next(std::string action);

    std::vector<std::string> actions() const;
    std::vector<std::string> bodies(const std::string& action) const;

  private:
    HttpServerResponse handle(const HttpServerRequest& r);

    mutable std::mutex mutex_;
    std::string new_id_ = "7";
    std::vector<std::pair<std::string, int>> faults_;
    std::vector<std::pair<std::string, std::string>> log_;
    HttpServer server_;
};

}  // namespace velmora::test
