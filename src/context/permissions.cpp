#include "context/permissions.hpp"

#include <boost/url/parse.hpp>

#include <stdexcept>

#include "context/generated_data.hpp"

namespace velmora::context {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    return std::nullopt;
}

bool glob_match(std::string_view pat, std::string_view s) noexcept {
    std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
    while (i < s.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
            ++p;
            ++i;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = i;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

}  // namespace

core::Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    UrlPattern p;
    p.text_ = std::string(text);
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return core::fail("invalid URL pattern `" + p.text_ + "`");
    p.scheme_ = lower(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.empty()) return core::fail("invalid URL pattern `" + p.text_ + "`: empty host");
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        p.port_ = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    if (authority.starts_with("*.")) {
        p.wildcard_host_ = true;
        authority.remove_prefix(2);
    }
    if (authority.empty() || authority.find_first_of("*?") != std::string_view::npos)
        return core::fail("invalid URL pattern `" + p.text_ + "`: unsupported host");
    p.host_ = lower(authority);
    p.path_ = (path.empty() || path == "/") ? "*" : std::string(path);
    auto star = p.path_.find('*');
    if (star != std::string::npos && star + 1 != p.path_.size())
        return core::fail("invalid URL pattern `" + p.text_ + "`: unsupported path");
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    if (lower(parsed->scheme()) != scheme_) return false;
    std::string host = lower(parsed->encoded_host());
    if (wildcard_host_) {
        if (host.size() <= host_.size() + 1 || !host.ends_with(host_) ||
            host[host.size() - host_.size() - 1] != '.')
            return false;
    } else if (host != host_) {
        return false;
    }
    std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string();
    if (port_) {
        if (port != *port_) return false;
    } else if (!port.empty() && port != default_port(scheme_).value_or("")) {
        return false;
    }
    std::string_view path = parsed->encoded_path();
    // A URL of a special scheme always has a path: "https://host" is "/".
    if (path.empty() && default_port(scheme_)) path = "/";
    if (path_ == "*") return true;
    if (path_.ends_with('*')) return path.starts_with(std::string_view(path_).substr(0, path_.size() - 1));
    return path == path_;
}

core::Result<GlobPattern> GlobPattern::compile(std::string_view text) {
    if (text.empty()) return core::fail("empty glob pattern");
    GlobPattern g;
    g.text_ = std::string(text);
    return g;
}

bool GlobPattern::matches(std::string_view label) const noexcept {
    return glob_match(text_, label);
}

core::Result<std::vector<const CommandGrant*>> PermissionAuthority::check(std::string_view command,
                                                                          std::string_view window_label,
                                                                          std::string_view webview_label,
                                                                          const PageOrigin& page) const {
    auto refused = [&] { return core::fail("Command " + std::string(command) + " not allowed by ACL"); };
    if (table_.denied.find(command) != table_.denied.end()) return refused();
    auto it = table_.allowed.find(command);
    if (it == table_.allowed.end()) return refused();
    std::vector<const CommandGrant*> out;
    for (const auto& g : it->second) {
        bool context_ok = g.local ? page.local : (g.remote && g.remote->matches(page.url));
        if (!context_ok) continue;
        bool label_ok = false;
        for (const auto& w : g.webviews) label_ok = label_ok || w.matches(webview_label);
        for (const auto& w : g.windows) label_ok = label_ok || w.matches(window_label);
        if (label_ok) out.push_back(&g);
    }
    if (out.empty()) return refused();
    return out;
}

PermissionAuthority build_permission_authority(bool include_testing_origins) {
    std::map<std::string, PermissionManifest> manifests;
    for (const auto& m : generated::manifests()) {
        PermissionManifest pm;
        pm.name = std::string(m.name);
        for (auto d : m.default_set) pm.default_set.emplace_back(d);
        for (const auto& p : m.permissions) {
            PermissionEntry e;
            e.identifier = std::string(p.identifier);
            for (auto c : p.allow) e.commands_allowed.emplace_back(c);
            for (auto c : p.deny) e.commands_denied.emplace_back(c);
            pm.permissions.emplace(e.identifier, std::move(e));
        }
        manifests.emplace(pm.name, std::move(pm));
    }

    const auto& cap = generated::capability();
    auto compile_globs = [](std::span<const std::string_view> texts) {
        std::vector<GlobPattern> out;
        for (auto t : texts) {
            auto g = GlobPattern::compile(t);
            if (!g) throw std::runtime_error(g.error().text());
            out.push_back(std::move(*g));
        }
        return out;
    };
    // One block: local, then one remote grant per URL pattern.
    auto block = [&] {
        std::vector<CommandGrant> out;
        if (cap.local) {
            CommandGrant g;
            g.local = true;
            g.windows = compile_globs(cap.windows);
            out.push_back(std::move(g));
        }
        for (const auto& u : cap.remote_urls) {
            if (u.testing_only && !include_testing_origins) continue;
            auto pat = UrlPattern::compile(u.text);
            if (!pat) throw std::runtime_error(pat.error().text());
            CommandGrant g;
            g.remote = std::move(*pat);
            g.windows = compile_globs(cap.windows);
            out.push_back(std::move(g));
        }
        return out;
    };

    CommandPermissionTable table;
    for (const auto& r : generated::resolved_commands()) {
        auto& grants = table.allowed[std::string(r.key)];
        for (int i = 0; i < r.blocks; ++i) {
            auto b = block();
            for (auto& g : b) grants.push_back(std::move(g));
        }
    }
    for (auto d : generated::denied_commands()) table.denied[std::string(d)] = block();
    table.has_app_manifest = manifests.count("__app-acl__") != 0;
    return PermissionAuthority(std::move(manifests), std::move(table));
}

bool is_local_asset_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    return parsed && lower(parsed->scheme()) == "velmora" && lower(parsed->encoded_host()) == "localhost" &&
           !parsed->has_port() && !parsed->has_userinfo();
}

}  // namespace velmora::context
