#pragma once
// Where the hosted auth service is and how long a refresh request may take.
// The API key is a setting, never a constant of the program, and is never
// logged. A request that stalls ends at the time limit, so it cannot hold
// the cross-process refresh lock for ever.
#include <chrono>
#include <string>

namespace velmora::auth {

struct AuthSettings {
    std::string hosted_auth_base_url = "https://auth.velmora.example";
    std::string hosted_auth_api_key;
    std::string ca_file;  // extra CA bundle (tests)
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{30000};

    // VELMORA_HOSTED_AUTH_BASE_URL, VELMORA_HOSTED_AUTH_API_KEY and
    // VELMORA_HOSTED_AUTH_CA_FILE over the defaults; a trailing '/' of the
    // URL is dropped.
    static AuthSettings from_environment();
};

}  // namespace velmora::auth
