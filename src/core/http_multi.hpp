#pragma once
// Many requests in flight at once on one thread of its own (libcurl's multi
// interface), with http_request's behaviour and error texts: a caller
// waiting on a peer that never answers holds no thread (core/http_await.hpp
// awaits one from a coroutine). Defined with the blocking client, whose
// transfer it shares.
#include <functional>
#include <memory>
#include <string>

#include "core/http_client.hpp"

namespace velmora::core {

// Any thread may submit. `done` runs on the multi's thread and must not
// block; once stopped, submit answers "cancelled" at once on the caller's
// thread. stop() (and the destructor) ends every request in flight with
// "cancelled" and joins the thread.
class HttpMulti {
  public:
    using Done = std::move_only_function<void(Result<HttpResponse>)>;
    explicit HttpMulti(std::string thread_name = "http-multi");
    ~HttpMulti();
    HttpMulti(const HttpMulti&) = delete;
    HttpMulti& operator=(const HttpMulti&) = delete;

    void submit(HttpRequest req, Done done);
    void stop() noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::core
