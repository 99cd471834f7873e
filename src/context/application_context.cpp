/*
 * Turns the data generated into the program into the ApplicationContext it starts from.
 * build_application_context parses the configuration JSON, copies its members into typed settings,
 * checks the development URL and the package version, and adds assets, permissions, scripts and
 * icon. The asset table keeps files compressed and unpacks one per read, and its hashes feed
 * content_security_policy. The configured_* functions parse the same JSON again on each call and
 * so need no context. Configuration that does not parse throws std::runtime_error, while a failed
 * decompression comes back as a core::Result error.
 */
#include "context/application_context.hpp"

#include <brotli/decode.h>

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "context/generated_data.hpp"

namespace velmora::context {
namespace {

#ifdef VELMORA_TESTING_BUILD
constexpr bool kTestingBuild = true;
#else
constexpr bool kTestingBuild = false;
#endif

SemVer parse_semver(const std::string& text) {
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // from_chars also reports a number too large for 64 bits through ec, so overflow is
        // refused instead of wrapping.
        if (ec != std::errc() || next == p)
            throw std::runtime_error("version `" + text + "` is not a semantic version");
        p = next;
        if (i < 2) {
            if (p == end || *p != '.')
                throw std::runtime_error("version `" + text + "` is not a semantic version");
            ++p;
        }
    }
    if (p != end && *p != '-' && *p != '+')
        throw std::runtime_error("version `" + text + "` is not a semantic version");
    return v;
}

// T follows from the fallback's type, so passing `true` reads a bool. An explicit null counts as
// absent; a present value of another type goes to get<T>() and does not fall back.
template <class T>
T get_or(const core::Json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    return it->get<T>();
}

WindowSettings window_from(const core::Json& w) {
    WindowSettings s;
    s.label = w.at("label").get<std::string>();
    s.url = w.at("url").get<std::string>();
    s.title = w.at("title").get<std::string>();
    s.width = w.at("width").get<double>();
    s.height = w.at("height").get<double>();
    // The five members above are required and read with at(); from here on each one has a default,
    // so a configuration needs to name only what differs.
    s.create = get_or(w, "create", true);
    s.resizable = get_or(w, "resizable", true);
    s.maximizable = get_or(w, "maximizable", true);
    s.minimizable = get_or(w, "minimizable", true);
    s.closable = get_or(w, "closable", true);
    s.fullscreen = get_or(w, "fullscreen", false);
    s.maximized = get_or(w, "maximized", false);
    s.focus = get_or(w, "focus", true);
    s.visible = get_or(w, "visible", true);
    s.decorations = get_or(w, "decorations", true);
    s.transparent = get_or(w, "transparent", false);
    s.always_on_top = get_or(w, "alwaysOnTop", false);
    s.skip_taskbar = get_or(w, "skipTaskbar", false);
    s.drag_drop_enabled = get_or(w, "dragDropEnabled", true);
    s.zoom_hotkeys_enabled = get_or(w, "zoomHotkeysEnabled", false);
    s.javascript_disabled = get_or(w, "javascriptDisabled", false);
    return s;
}

// A small gold ring on the dark page colour.
std::array<unsigned char, 16 * 16 * 4> make_icon() {
    std::array<unsigned char, 16 * 16 * 4> px{};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The centre lies between pixels 7 and 8, which keeps the drawing symmetric on an
            // even-sized grid.
            double dx = x - 7.5, dy = y - 7.5;
            double r2 = dx * dx + dy * dy;
            // Squared distances avoid a square root: the ring spans radii 4 to 6.5. Pixel (2, 7)
            // has dx -5.5 and dy -0.5, so r2 is 30.5 and it is part of the ring; its four bytes
            // start at index (7 * 16 + 2) * 4 = 456.
            bool ring = r2 >= 16.0 && r2 <= 42.25;
            unsigned char* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
            p[0] = ring ? 0xc9 : 0x0a;
            p[1] = ring ? 0xa8 : 0x0a;
            p[2] = ring ? 0x4c : 0x1a;
            // Opaque up to radius 7.5. The corner pixel (0, 0) has r2 = 112.5 and is transparent,
            // which makes the icon a disc.
            p[3] = r2 <= 56.25 ? 0xff : 0x00;
        }
    return px;
}

}  // namespace

// Needs the exact unpacked size beforehand, since the one-shot decoder writes into a buffer of
// fixed length. Data that unpacks to more than `expected` does not fit and is reported as corrupt;
// data that unpacks to less gives the size mismatch.
core::Result<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected) {
    std::string out(expected, '\0');
    // In and out: the buffer's capacity before the call, the number of bytes written after it.
    std::size_t size = expected;
    auto rc =
        BrotliDecoderDecompress(data.size(), data.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return core::fail("brotli: corrupt data");
    if (size != expected) return core::fail("brotli: size mismatch");
    return out;
}

EmbeddedAssetTable EmbeddedAssetTable::from_build() {
    EmbeddedAssetTable t;
    for (const auto& a : generated::assets()) {
        Entry e;
        e.compressed = a.compressed;
        e.raw_size = a.raw_size;
        // Page hashes come in a list of their own and are matched by path. A file without a match
        // keeps empty hash lists, and several matches add up.
        for (const auto& ph : generated::page_hashes()) {
            if (ph.path != a.path) continue;
            for (auto h : ph.scripts) e.inline_script_hashes.emplace_back(h);
            for (auto h : ph.styles) e.inline_style_hashes.emplace_back(h);
        }
        t.files_.emplace(std::string(a.path), std::move(e));
    }
    // These belong to no single file; content_security_policy adds them for whatever path it is
    // given.
    for (auto h : generated::script_hashes()) t.script_hashes_.emplace_back(h);
    return t;
}

const EmbeddedAssetTable::Entry* EmbeddedAssetTable::find(std::string_view path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
}

// Two layers of failure: nullopt means there is no such file, while an error inside the result
// means the file exists but could not be unpacked. Each call decompresses afresh.
std::optional<core::Result<std::string>> EmbeddedAssetTable::read(std::string_view path) const {
    const Entry* e = find(path);
    if (!e) return std::nullopt;
    return brotli_decompress(e->compressed, e->raw_size);
}

std::vector<std::string> EmbeddedAssetTable::paths() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : files_) out.push_back(k);
    return out;
}

std::string content_security_policy(const EmbeddedAssetTable& assets, std::string_view path,
                                    const DeploymentSettings& deployment) {
    std::string scripts = "'self'";
    std::string styles = "'self'";
    // A path that is not in the table still gets a policy, only without the inline hashes of a
    // page.
    if (const auto* e = assets.find(path)) {
        // Hashes are pasted in as they stand, so the generated data must already hold them in the
        // quoted form a policy expects. Inline scripts are not otherwise allowed, so a page whose
        // hash is absent or stale has its inline script blocked.
        for (const auto& h : e->inline_script_hashes) scripts += " " + h;
        for (const auto& h : e->inline_style_hashes) styles += " " + h;
    }
    for (const auto& h : assets.script_hashes()) scripts += " " + h;
    // The page talks to the program over the local transport (scheme and
    // loopback HTTP) and, as a last resort, the cloud relay.
    std::string connect = "'self' velmora-transport://localhost http://127.0.0.1:*";
    // With no API origin configured, connect-src keeps just the page's own origin and the two
    // local transports.
    if (!deployment.api_origin.empty()) connect += " " + deployment.api_origin;
    return "default-src 'self'; script-src " + scripts + "; style-src " + styles +
           "; img-src 'self' data:; connect-src " + connect +
           "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::span<const unsigned char> default_window_icon() noexcept {
    // Built once, on the first call. Being static, it outlives every span returned here, including
    // the one stored in the context.
    static const auto icon = make_icon();
    return icon;
}

bool testing_build() noexcept {
    return kTestingBuild;
}

std::string_view default_capability_text() noexcept {
    return generated::default_capability_text();
}

namespace {
core::Json configured_deployment() {
    auto parsed = core::parse_json(generated::configuration_json());
    if (!parsed) throw std::runtime_error("configuration: " + parsed.error().text());
    // Returned by value, because the parsed document is a local and a reference into it would
    // dangle.
    return parsed->at("deployment");
}
}  // namespace

std::vector<std::string> configured_trusted_frontend_domains() {
    return configured_deployment().at("trustedFrontendDomains").get<std::vector<std::string>>();
}

std::string configured_identifier() {
    // The identifier sits at the top level of the document, outside the part that
    // configured_deployment returns.
    auto parsed = core::parse_json(generated::configuration_json());
    if (!parsed) throw std::runtime_error("configuration: " + parsed.error().text());
    return parsed->at("identifier").get<std::string>();
}

std::string configured_api_origin() {
    return configured_deployment().at("apiOrigin").get<std::string>();
}

// Takes the asset table by value and moves it into the context, so a caller can hand in one from
// from_build or one of its own. Any exception leaves no partly filled context behind.
ApplicationContext build_application_context(EmbeddedAssetTable assets) {
    auto parsed = core::parse_json(generated::configuration_json());
    if (!parsed) throw std::runtime_error("configuration: " + parsed.error().text());
    const core::Json& j = *parsed;

    ApplicationContext ctx;
    AppConfiguration& c = ctx.config;
    c.product_name = j.at("productName").get<std::string>();
    c.version = j.at("version").get<std::string>();
    c.identifier = j.at("identifier").get<std::string>();
    for (const auto& w : j.at("app").at("windows")) c.windows.push_back(window_from(w));
    const auto& sec = j.at("app").at("security");
    // Both a missing and a null policy leave c.csp at its initial value.
    if (sec.contains("csp") && !sec.at("csp").is_null()) c.csp = sec.at("csp").get<std::string>();
    c.capabilities = sec.at("capabilities").get<std::vector<std::string>>();
    c.with_global_api = j.at("app").at("withGlobalApi").get<bool>();

    c.dev_url = j.at("build").at("devUrl").get<std::string>();
#ifdef VELMORA_TESTING_BUILD
    // Lets the start-up tests exercise a context that cannot be built.
    if (const char* f = std::getenv("VELMORA_TEST_FAIL_CONTEXT"); f && std::string_view(f) == "1")
        c.dev_url = "not a url";
#endif
    // Used purely as a test; the parsed URL is dropped and the text kept. An absolute URI needs a
    // scheme and may not carry a fragment, so a bare path such as "/index.html" stops the build of
    // the context.
    if (!boost::urls::parse_absolute_uri(c.dev_url))
        throw std::runtime_error("invalid development URL `" + c.dev_url + "`");
    c.frontend_dist = j.at("build").at("frontendDist").get<std::string>();
    c.icons = j.at("bundle").at("icon").get<std::vector<std::string>>();
    c.external_bins = j.at("bundle").at("externalBin").get<std::vector<std::string>>();
    // Members in ascending order of their names, as every value-built object.
    c.plugins = core::OrderedJson(j.at("plugins"));

    const auto& d = j.at("deployment");
    c.deployment.api_origin = d.at("apiOrigin").get<std::string>();
    c.deployment.web_origin = d.at("webOrigin").get<std::string>();
    c.deployment.trusted_frontend_domains = d.at("trustedFrontendDomains").get<std::vector<std::string>>();

    ctx.assets = std::move(assets);

    const auto& p = j.at("package");
    ctx.package.name = p.at("name").get<std::string>();
    ctx.package.version_text = p.at("version").get<std::string>();
    // Only the package version has to be a semantic version; c.version above is kept as text
    // without a check.
    ctx.package.version = parse_semver(ctx.package.version_text);
    ctx.package.authors = p.at("authors").get<std::string>();
    ctx.package.description = p.at("description").get<std::string>();
    ctx.package.short_name = p.at("shortName").get<std::string>();

    // Shared and const, so holders of the pointer see one authority that cannot be changed through
    // it. The build flavour is passed in as a compile-time constant.
    ctx.permissions = std::make_shared<const PermissionAuthority>(build_permission_authority(kTestingBuild));
    for (auto s : generated::global_scripts()) ctx.global_scripts.emplace_back(s);
    ctx.default_window_icon = default_window_icon();
    ctx.default_capability_text = generated::default_capability_text();
    return ctx;
}

}  // namespace velmora::context
