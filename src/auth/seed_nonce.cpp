#include "auth/seed_nonce.hpp"

#include "auth/credentials.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"

namespace velmora::auth {

namespace {
constexpr const char* kNoFlow = "no active sign-in flow — call begin_auth_seed_nonce first";
}

std::string SeedNonceStore::issue_auth_seed_nonce() {
    std::string nonce = core::uuid_v4();
    {
        std::lock_guard lk(mutex_);
        stored_ = Stored{nonce, clock_.steady()};
    }
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] issued auth seed nonce");
    return nonce;
}

core::Status SeedNonceStore::validate(const Stored& stored, std::string_view presented) const {
    if (presented != stored.nonce) return core::fail("invalid auth seed nonce");
    if (clock_.steady() - stored.created > timings_.lifetime) return core::fail("auth seed nonce expired");
    return {};
}

core::Status SeedNonceStore::check_auth_seed_nonce(std::string_view presented) {
    std::lock_guard lk(mutex_);
    if (!stored_) return core::fail(kNoFlow);
    return validate(*stored_, presented);
}

core::Status SeedNonceStore::consume_auth_seed_nonce(std::string_view presented) {
    std::lock_guard lk(mutex_);
    if (!stored_) return core::fail(kNoFlow);
    if (auto st = validate(*stored_, presented); !st) return st;
    stored_.reset();
    return {};
}

core::Json write_auth_json_handoff_reply() {
    return core::Json{{"ack", true}, {"handoff", "seed_credentials"}, {"written", false}};
}

}  // namespace velmora::auth
