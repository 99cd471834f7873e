#pragma once
// The one-time nonce of a sign-in flow: begin_auth_seed_nonce issues it,
// seed_credentials must present it. One stored nonce per process (a new one
// replaces it), valid for 600 s, spent only by a successful consume. One
// mutex held for each whole check, so two consumers cannot both succeed.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::auth {

struct SeedNonceTimings {
    std::chrono::seconds lifetime{600};
};

class SeedNonceStore {
  public:
    explicit SeedNonceStore(const core::Clock& clock, SeedNonceTimings timings = {})
        : clock_(clock), timings_(timings) {}

    std::string issue_auth_seed_nonce();
    core::Status check_auth_seed_nonce(std::string_view presented);
    core::Status consume_auth_seed_nonce(std::string_view presented);

  private:
    struct Stored {
        std::string nonce;
        core::SteadyTime created;
    };
    core::Status validate(const Stored& stored, std::string_view presented) const;

    const core::Clock& clock_;
    SeedNonceTimings timings_;
    std::mutex mutex_;
    std::optional<Stored> stored_;
};

// {ack: true, handoff: "seed_credentials", written: false}.
core::Json write_auth_json_handoff_reply();

}  // namespace velmora::auth
