#include "relay/relay_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"

namespace velmora::relay {

namespace {
void write_harness_file(const std::string& machine_id, const std::string& token) {
    const char* verify = std::getenv("VELMORA_IPC_VERIFY");
    if (!verify || std::string_view(verify) != "1") return;
    auto dir = core::runtime_dir();
    if (!dir) return;
    const auto path = *dir / kHarnessRelayFileName;
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    core::OrderedJson j;
    j["machine_id"] = machine_id;
    j["relay_token"] = token;
    const std::string text = core::dump_compact(j);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}
}  // namespace

void RelayToken::init_relay_token_at_process_start() {
    std::string token;
    {
        std::lock_guard lk(mutex_);
        if (token_) return;
        token_ = "relay_" + core::uuid_v4();
        token = *token_;
    }
    const std::string machine_id = core::get_or_create_machine_id();
    write_harness_file(machine_id, token);
    VLOG_INFO("velmora_connector_core::baton_bridge",
              "[BATON] relay_token minted at process start machine_id={} token_len={}", machine_id,
              token.size());
}

std::optional<std::string> RelayToken::current_relay_token() const {
    std::lock_guard lk(mutex_);
    return token_;
}

}  // namespace velmora::relay
