// Build-time generator of the application context's data: reads the
// configuration, the capability and the permission manifests of app-config/
// and the front-end files, resolves the capability into the command table,
// compresses the front-end files with Brotli and writes one C++ source file.
//
//   velmora_context_gen <app-config dir> <frontend dir> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

[[noreturn]] void die(const std::string& msg) {
    std::cerr << "velmora_context_gen: " << msg << "\n";
    std::exit(1);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

std::string to_lf(const std::string& s) {
    return replace_all(s, "\r\n", "\n");
}
std::string to_crlf(const std::string& s) {
    return replace_all(to_lf(s), "\n", "\r\n");
}

std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// "'sha256-<base64>'" of the text with CR LF written as LF.
std::string csp_hash(const std::string& text) {
    std::string norm = to_lf(text);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(norm.data(), norm.size(), md, &len, EVP_sha256(), nullptr);
    return "'sha256-" + base64(md, len) + "'";
}

std::string brotli(const std::string& in) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(out_size);
    return out;
}

// A C++ string literal; octal escapes never run into the next character.
std::string lit(const std::string& s) {
    std::string out = "std::string_view(\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += "\", " + std::to_string(s.size()) + ")";
    return out;
}

// Inline <script> and <style> bodies of an HTML page (scripts with a src
// attribute have no body).
std::vector<std::string> inline_blocks(const std::string& html, const std::string& tag) {
    std::vector<std::string> out;
    std::string open = "<" + tag;
    std::string close = "</" + tag + ">";
    std::size_t pos = 0;
    while ((pos = html.find(open, pos)) != std::string::npos) {
        std::size_t gt = html.find('>', pos);
        if (gt == std::string::npos) break;
        std::string attrs = html.substr(pos, gt - pos);
        std::size_t end = html.find(close, gt);
        if (end == std::string::npos) break;
        if (attrs.find("src=") == std::string::npos) out.push_back(html.substr(gt + 1, end - gt - 1));
        pos = end + close.size();
    }
    return out;
}

struct Manifest {
    std::string name;
    std::vector<std::string> default_set;
    std::vector<std::pair<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>> perms;
    const std::pair<std::vector<std::string>, std::vector<std::string>>* find(const std::string& id) const {
        for (auto& [k, v] : perms)
            if (k == id) return &v;
        return nullptr;
    }
};

std::string dashed(std::string s) {
    for (auto& c : s)
        if (c == '_') c = '-';
    return s;
}

std::map<std::string, Manifest> load_manifests(const json& app, const json& shell) {
    std::map<std::string, Manifest> out;
    Manifest a;
    a.name = app.at("name").get<std::string>();
    a.default_set = app.at("default").get<std::vector<std::string>>();
    for (auto& p : app.at("permissions"))
        a.perms.push_back(
            {p.at("identifier").get<std::string>(),
             {p.at("allow").get<std::vector<std::string>>(), p.at("deny").get<std::vector<std::string>>()}});
    out[a.name] = a;
    for (auto& m : shell.at("manifests")) {
        Manifest s;
        s.name = m.at("name").get<std::string>();
        auto dflt = m.at("defaultCommands").get<std::vector<std::string>>();
        auto other = m.at("otherCommands").get<std::vector<std::string>>();
        if (m.contains("default")) s.default_set = m.at("default").get<std::vector<std::string>>();
        for (auto& c : dflt) s.default_set.push_back("allow-" + dashed(c));
        std::vector<std::string> all = dflt;
        all.insert(all.end(), other.begin(), other.end());
        for (auto& c : all) {
            s.perms.push_back({"allow-" + dashed(c), {{c}, {}}});
            s.perms.push_back({"deny-" + dashed(c), {{}, {c}}});
        }
        out[s.name] = s;
    }
    return out;
}

std::string command_key(const std::string& manifest, const std::string& cmd) {
    if (manifest == "__app-acl__") return cmd;
    std::string m = manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
    return "plugin:" + m + "|" + cmd;
}

struct Resolver {
    const std::map<std::string, Manifest>& manifests;
    std::map<std::string, int> allowed;  // key -> blocks
    std::map<std::string, int> denied;

    void reach(const std::string& manifest, const std::string& entry, int depth) {
        if (depth > 8) die("permission set nesting too deep at " + manifest + ":" + entry);
        auto it = manifests.find(manifest);
        if (it == manifests.end()) die("unknown manifest `" + manifest + "`");
        const Manifest& m = it->second;
        if (entry == "default") {
            for (auto& member : m.default_set) {
                auto colon = member.rfind(':');
                if (colon == std::string::npos)
                    reach(manifest, member, depth + 1);
                else
                    reach(member.substr(0, colon), member.substr(colon + 1), depth + 1);
            }
            return;
        }
        auto* p = m.find(entry);
        if (!p) die("unknown permission `" + entry + "` in manifest `" + manifest + "`");
        for (auto& c : p->first) allowed[command_key(manifest, c)] += 1;
        for (auto& c : p->second) denied[command_key(manifest, c)] += 1;
    }
    void resolve(const std::string& id) {
        auto colon = id.rfind(':');
        if (colon == std::string::npos)
            reach("__app-acl__", id, 0);
        else
            reach(id.substr(0, colon), id.substr(colon + 1), 0);
    }
};

// Declares a string list and returns the span expression naming it.
std::string emit_list(std::ostringstream& o, const std::string& name, const std::vector<std::string>& items) {
    if (items.empty()) return "std::span<const std::string_view>()";
    o << "const std::string_view " << name << "[] = {";
    for (auto& i : items) o << lit(i) << ", ";
    o << "};\n";
    return "std::span<const std::string_view>(" + name + ")";
}

// The front-end files, Brotli-compressed, and the hashes of their inline
// scripts and styles; the span expression of the script hashes.
std::string emit_assets(std::ostringstream& o, const fs::path& fe_dir,
                        const std::function<std::string(std::string)>& substitute) {
    struct Asset {
        std::string path, page_entry;
        std::size_t raw;
    };
    std::vector<std::string> files = {"index.html", "installer-download-url.js"};
    std::vector<std::string> hashes;
    std::vector<Asset> assets;
    int n = 0;
    for (auto& f : files) {
        std::string text = to_crlf(substitute(read_text(fe_dir / f)));
        std::string comp = brotli(text);
        o << "const unsigned char kAsset" << n << "[] = {";
        for (std::size_t i = 0; i < comp.size(); ++i) {
            if (i % 20 == 0) o << "\n    ";
            o << static_cast<unsigned>(static_cast<unsigned char>(comp[i])) << ",";
        }
        o << "\n};\n";
        if (f.ends_with(".js")) hashes.push_back(csp_hash(text));
        std::string page_entry;
        if (f.ends_with(".html")) {
            std::vector<std::string> sh, st;
            for (auto& b : inline_blocks(text, "script")) sh.push_back(csp_hash(b));
            for (auto& b : inline_blocks(text, "style")) st.push_back(csp_hash(b));
            page_entry = emit_list(o, "kPage" + std::to_string(n) + "Scripts", sh) + ", " +
                         emit_list(o, "kPage" + std::to_string(n) + "Styles", st);
        }
        std::cout << "asset /" << f << ": " << text.size() << " bytes, " << comp.size() << " compressed\n";
        assets.push_back({"/" + f, page_entry, text.size()});
        ++n;
    }
    o << "const AssetData kAssets[] = {\n";
    for (int i = 0; i < n; ++i)
        o << "    {" << lit(assets[i].path) << ", kAsset" << i << ", " << assets[i].raw << "},\n";
    o << "};\n";
    std::string hashes_span = emit_list(o, "kScriptHashes", hashes);
    o << "const PageHashData kPageHashes[] = {\n";
    for (int i = 0; i < n; ++i)
        if (assets[i].path.ends_with(".html"))
            o << "    {" << lit(assets[i].path) << ", " << assets[i].page_entry << "},\n";
    o << "};\n";

    return hashes_span;
}

// The permission manifests, in name order; the count of their permissions.
std::size_t emit_manifests(std::ostringstream& o, const std::map<std::string, Manifest>& manifests) {
    int mi = 0;
    std::ostringstream mtable;
    std::size_t total_perms = 0;
    for (auto& [name, m] : manifests) {
        int pi = 0;
        std::ostringstream ptable;
        for (auto& [id, ad] : m.perms) {
            std::string base = "kM" + std::to_string(mi) + "P" + std::to_string(pi);
            std::string allow = emit_list(o, base + "Allow", ad.first);
            std::string deny = emit_list(o, base + "Deny", ad.second);
            ptable << "    {" << lit(id) << ", " << allow << ", " << deny << "},\n";
            ++pi;
        }
        total_perms += m.perms.size();
        std::string dflt = emit_list(o, "kM" + std::to_string(mi) + "Default", m.default_set);
        if (pi) o << "const PermissionData kM" << mi << "Perms[] = {\n" << ptable.str() << "};\n";
        mtable << "    {" << lit(name) << ", " << dflt << ", "
               << (pi ? "std::span<const PermissionData>(kM" + std::to_string(mi) + "Perms, " +
                            std::to_string(pi) + ")"
                      : std::string("{}"))
               << "},\n";
        ++mi;
    }
    o << "const ManifestData kManifests[] = {\n" << mtable.str() << "};\n";

    return total_perms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: velmora_context_gen <app-config dir> <frontend dir> <output .cpp>");
    fs::path cfg_dir = argv[1], fe_dir = argv[2], out_path = argv[3];

    json config = json::parse(read_text(cfg_dir / "velmora.conf.json"));
    std::string capability_text = to_crlf(read_text(cfg_dir / "capabilities" / "default.json"));
    ordered_json cap = ordered_json::parse(capability_text);
    json app_acl = json::parse(read_text(cfg_dir / "permissions" / "app-acl.json"));
    json shell = json::parse(read_text(cfg_dir / "permissions" / "shell-manifests.json"));
    const json& deploy = config.at("deployment");

    auto manifests = load_manifests(app_acl, shell);
    Resolver r{manifests, {}, {}};
    for (auto& id : cap.at("permissions")) r.resolve(id.get<std::string>());

    std::set<std::string> testing_only;
    for (auto& u : deploy.at("testingOnlyUrlPatterns")) testing_only.insert(u.get<std::string>());
    std::vector<std::string> urls = cap.at("remote").at("urls").get<std::vector<std::string>>();
    for (auto& t : testing_only)
        if (std::find(urls.begin(), urls.end(), t) == urls.end())
            die("testing-only pattern not in capability: " + t);

    // Placeholders of the front-end files are deployment settings.
    auto substitute = [&](std::string s) {
        s = replace_all(s, "@@API_ORIGIN@@", deploy.at("apiOrigin").get<std::string>());
        s = replace_all(s, "@@WEB_ORIGIN@@", deploy.at("webOrigin").get<std::string>());
        return s;
    };

    std::ostringstream o;
    auto list = [&o](const std::string& name, const std::vector<std::string>& items) {
        return emit_list(o, name, items);
    };
    o << "// @generated by velmora_context_gen from app-config/ and frontend/. Do not edit.\n"
      << "#include \"context/generated_data.hpp\"\n\n"
      << "namespace velmora::context::generated {\nnamespace {\n";

    const std::string hashes_span = emit_assets(o, fe_dir, substitute);

    // Configuration and capability texts.
    o << "const std::string_view kConfiguration = " << lit(config.dump()) << ";\n";
    o << "const std::string_view kCapabilityText = " << lit(capability_text) << ";\n";

    // Capability.
    std::string cap_windows = list("kCapWindows", cap.at("windows").get<std::vector<std::string>>());
    std::string cap_perms = list("kCapPermissions", cap.at("permissions").get<std::vector<std::string>>());
    o << "const UrlPatternData kCapUrls[] = {\n";
    for (auto& u : urls)
        o << "    {" << lit(u) << ", " << (testing_only.count(u) ? "true" : "false") << "},\n";
    o << "};\nconst CapabilityData kCapability = {" << lit(cap.at("identifier").get<std::string>()) << ", "
      << lit(cap.at("description").get<std::string>()) << ", "
      << (cap.at("local").get<bool>() ? "true" : "false") << ", " << cap_windows << ", " << cap_perms
      << ", kCapUrls};\n";

    const std::size_t total_perms = emit_manifests(o, manifests);

    // Resolved table, keys in byte order.
    std::size_t grants = 0;
    o << "const ResolvedCommandData kResolved[] = {\n";
    for (auto& [key, blocks] : r.allowed) {
        o << "    {" << lit(key) << ", " << blocks << "},\n";
        grants += static_cast<std::size_t>(blocks) * (1 + urls.size());
    }
    o << "};\n";

    // Global page scripts.
    std::vector<std::string> scripts = {"core.js", "dialog.js", "notification.js", "shell.js",
                                        "window_state.js"};
    o << "const std::string_view kGlobalScripts[] = {\n";
    for (auto& s : scripts) o << "    " << lit(to_lf(read_text(cfg_dir / "shell-scripts" / s))) << ",\n";
    o << "};\n";

    o << "}  // namespace\n\n"
      << "std::span<const AssetData> assets() noexcept { return kAssets; }\n"
      << "std::span<const std::string_view> script_hashes() noexcept { return " << hashes_span << "; }\n"
      << "std::span<const PageHashData> page_hashes() noexcept { return kPageHashes; }\n"
      << "std::string_view configuration_json() noexcept { return kConfiguration; }\n"
      << "std::string_view default_capability_text() noexcept { return kCapabilityText; }\n"
      << "const CapabilityData& capability() noexcept { return kCapability; }\n"
      << "std::span<const ManifestData> manifests() noexcept { return kManifests; }\n"
      << "std::span<const ResolvedCommandData> resolved_commands() noexcept { return kResolved; }\n"
      << "std::span<const std::string_view> denied_commands() noexcept { return {}; }\n"
      << "std::span<const std::string_view> global_scripts() noexcept { return kGlobalScripts; }\n"
      << "}  // namespace velmora::context::generated\n";

    if (!r.denied.empty()) die("the capability reaches a deny permission");
    std::cout << "manifests: " << manifests.size() << ", permissions: " << total_perms
              << ", resolved commands: " << r.allowed.size() << ", grants: " << grants << "\n";

    // Write only on change, so that an unchanged configuration rebuilds nothing.
    std::string text = o.str();
    if (fs::exists(out_path) && read_text(out_path) == text) return 0;
    fs::create_directories(out_path.parent_path());
    std::ofstream out(out_path, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + out_path.string());
    return 0;
}
