#pragma once
// The permission set of the front-end commands: the manifests, the resolved
// command table and the check the shell runs on every call from a page
// before the dispatcher sees it.
//
// Built once on the context thread, then only read; check() takes no lock
// because nothing changes after construction.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::context {

// A URL pattern written as a constructor string ("https://*.example.com/*").
// Supported: a scheme, a host that is exact or begins with "*." (one or more
// labels before the rest), an optional port, and a path that is exact or
// ends with "*". A missing, empty or "/" path means any path; query and
// fragment are never restricted.
class UrlPattern {
  public:
    static core::Result<UrlPattern> compile(std::string_view text);
    bool matches(std::string_view url) const;
    const std::string& text() const noexcept { return text_; }

  private:
    std::string text_;
    std::string scheme_;
    std::string host_;  // lower case; without the "*." when wildcard_host_
    bool wildcard_host_ = false;
    std::optional<std::string> port_;  // nullopt: the scheme's default only
    std::string path_;                 // "*" for any path
};

// A glob over labels: "*" any run, "?" one character, everything else exact.
class GlobPattern {
  public:
    static core::Result<GlobPattern> compile(std::string_view text);
    bool matches(std::string_view label) const noexcept;
    const std::string& text() const noexcept { return text_; }

  private:
    std::string text_;
};

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

struct PermissionManifest {
    std::string name;
    std::vector<std::string> default_set;
    std::map<std::string, PermissionEntry> permissions;
};

struct CommandGrant {
    bool local = false;                // a page of the program's own assets
    std::optional<UrlPattern> remote;  // a remote page this pattern admits
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
};

// Where the calling page comes from: the program's own assets, or a remote
// page with its full URL.
struct PageOrigin {
    bool local = false;
    std::string url;
};

struct CommandPermissionTable {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    bool has_app_manifest = true;
};

class PermissionAuthority {
  public:
    PermissionAuthority(std::map<std::string, PermissionManifest> manifests, CommandPermissionTable table)
        : manifests_(std::move(manifests)), table_(std::move(table)) {}

    // The matching grants, or the refusal "Command <name> not allowed by ACL".
    core::Result<std::vector<const CommandGrant*>> check(std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const PageOrigin& page) const;

    const std::map<std::string, PermissionManifest>& manifests() const noexcept { return manifests_; }
    const CommandPermissionTable& table() const noexcept { return table_; }

  private:
    std::map<std::string, PermissionManifest> manifests_;
    CommandPermissionTable table_;
};

// Builds the manifests and the resolved table from the generated data.
// `include_testing_origins`: whether the staging, sandbox and preview URL
// patterns are granted (builds made for testing only). Throws
// std::runtime_error when a pattern does not compile.
PermissionAuthority build_permission_authority(bool include_testing_origins);

// Whether a page URL is on the local asset origin ("velmora://localhost/…").
bool is_local_asset_url(std::string_view url);

}  // namespace velmora::context
