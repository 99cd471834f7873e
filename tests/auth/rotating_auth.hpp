#pragma once
// The hosted auth service's refresh as a stub behind HTTPS: every refresh
// token works once and is rotated; a token used before is answered with the
// already-used error.
#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/https_stub.hpp"

namespace velmora::auth::test {

inline std::string refresh_token(int generation) {
    return fmt::format("v1.refresh-token-{:04}", generation);
}

class RotatingAuth {
  public:
    explicit RotatingAuth(int generation = 0) : generation_(generation) {}

    // Runs before an answer to `sent` (the stub's thread).
    std::function<void(const std::string& sent)> before_answer;
    bool stall = false;

    velmora::test::HttpsStub::Response handle(const velmora::test::HttpsStub::Request& r) {
        auto body = core::parse_json(r.body);
        std::string sent =
            body && body->contains("refresh_token") ? (*body)["refresh_token"].get<std::string>() : "";
        if (before_answer) before_answer(sent);
        std::lock_guard lk(mutex_);
        sent_.push_back(sent);
        if (stall) return {200, "", true};
        if (r.target != "/auth/v1/token?grant_type=refresh_token" ||
            r.headers.find("apikey: test-key") == std::string::npos)
            return {404, "wrong request"};
        if (sent != refresh_token(generation_)) {
            ++rejected_;
            return {
                400,
                R"({"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})"};
        }
        ++generation_;
        return {200, core::dump_compact(core::Json{{"access_token", fmt::format("access-{}", generation_)},
                                                   {"refresh_token", refresh_token(generation_)}})};
    }
    std::vector<std::string> sent() const {
        std::lock_guard lk(mutex_);
        return sent_;
    }
    int rejected() const {
        std::lock_guard lk(mutex_);
        return rejected_;
    }

  private:
    mutable std::mutex mutex_;
    int generation_;
    int rejected_ = 0;
    std::vector<std::string> sent_;
};

}  // namespace velmora::auth::test
