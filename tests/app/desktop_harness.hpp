#pragma once
// The pieces a desktop playback object needs in a test: a page handle that
// drops events, a library without roots and a local server on any port.
#include <string>
#include <vector>

#include "commands/app_handle.hpp"
#include "library/sources/library_file_access.hpp"
#include "proxy/local_server.hpp"

namespace velmora::app::test {

struct NoLibraryRoots final : library::LibraryRoots {
    core::Result<std::vector<std::string>> library_roots() override { return std::vector<std::string>{}; }
};

class PageApp final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

inline proxy::ProxyServerConfig any_port() {
    proxy::ProxyServerConfig cfg;
    cfg.first_port = 0;
    cfg.last_port = 0;
    return cfg;
}

}  // namespace velmora::app::test
