#pragma once
// The relay token: "relay_" and a random UUID, naming this running instance
// towards the cloud relay and the page. Minted once per process, never
// persisted. Owned by the application object; any thread.
#include <mutex>
#include <optional>
#include <string>

namespace velmora::relay {

class RelayToken {
  public:
    // Only the first call mints (and, while VELMORA_IPC_VERIFY is "1",
    // writes the harness identity file into the private runtime folder).
    void init_relay_token_at_process_start();
    std::optional<std::string> current_relay_token() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
};

// {machine_id, relay_token} for an outside test harness: written only while
// the verification switch is on, created anew with mode 0600.
inline constexpr const char* kHarnessRelayFileName = "velmora-harness-relay-config.json";

}  // namespace velmora::relay
