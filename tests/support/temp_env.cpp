/*
 * Creates a private directory tree under the system temp folder, points the process environment at
 * it, and undoes both on destruction. The constructor makes its changes through set(), which keeps
 * a variable's earlier value in saved_, and the destructor replays that map. The environment
 * belongs to the whole process, so the object must outlive the code that relies on these
 * variables.
 */
#include "support/temp_env.hpp"

#include <cstdlib>
#include <random>
#include <system_error>

namespace velmora::test {
namespace fs = std::filesystem;

TempEnv::TempEnv() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("velmora-test-" + std::to_string(rd()) + std::to_string(rd()));
    for (auto sub : {"home", "support", "data", "config", "cache", "runtime"})
        fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    set("HOME", (root_ / "home").string());
    set("VELMORA_SUPPORT_DIR", (root_ / "support").string());
    set("XDG_DATA_HOME", (root_ / "data").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("XDG_CACHE_HOME", (root_ / "cache").string());
    set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    // A program under test never asks the public enrichment services: a
    // closed loopback port stands in for them unless a test serves them.
    for (auto name : {"VELMORA_ENRICHMENT_MIRROR_URL", "VELMORA_STREAMING_CATALOG_URL",
                      "VELMORA_WIKIPEDIA_SUMMARY_URL", "VELMORA_COVER_ARCHIVE_URL"})
        set(name, "http://127.0.0.1:9/enrichment");
}

TempEnv::~TempEnv() {
    for (auto& [name, old] : saved_) {
        // An empty optional means the variable did not exist before, which differs from existing
        // with an empty value.
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void TempEnv::set(const char* name, const std::string& value) {
    // Later calls for a name must not replace the original value with the test's own.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
}

}  // namespace velmora::test
