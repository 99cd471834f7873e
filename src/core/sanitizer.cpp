#include "core/sanitizer.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text_log.hpp"
#include "core/utf8.hpp"

namespace velmora::core {

namespace {

constexpr std::string_view kSanitizerTarget = "velmora_connector_core::log_sanitizer";

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Byte length of the whitespace character at s[i] (ASCII or Unicode
// White_Space), 0 when it is not whitespace.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
    if (c0 == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return b(2) >= 0x80 ? 3 : 0;                           // U+2000-200A, 2028, 2029, 202F
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Index of the first byte at or after `from` that ends a token: whitespace
// or one of `stops`.
std::size_t token_end(std::string_view s, std::size_t from, std::string_view stops) {
    std::size_t i = from;
    while (i < s.size()) {
        if (stops.find(s[i]) != std::string_view::npos || whitespace_len(s, i) > 0) return i;
        ++i;
    }
    return i;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string redact_home(std::string_view text, std::string_view prefix, char sep, bool ignore_case) {
    std::string out;
    std::string lowered = ignore_case ? ascii_lower(text) : std::string();
    std::string_view hay = ignore_case ? std::string_view(lowered) : text;
    std::string lp = ignore_case ? ascii_lower(prefix) : std::string(prefix);
    std::size_t pos = 0;
    for (std::size_t at = hay.find(lp); at != std::string_view::npos; at = hay.find(lp, pos)) {
        out.append(text.substr(pos, at - pos));
        out.push_back('~');
        std::size_t user = at + lp.size();
        std::size_t slash = text.find(sep, user);
        pos = slash == std::string_view::npos ? text.size() : slash + 1;
    }
    out.append(text.substr(pos));
    return out;
}

std::string redact_emails(std::string_view s) {
    auto local_char = [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
    };
    auto domain_char = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; };
    std::string out;
    std::size_t last = 0, i = 0;
    while (i < s.size()) {
        if (s[i] != '@') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j > last && local_char(s[j - 1])) --j;
        std::size_t k = i + 1;
        while (k < s.size() && domain_char(s[k])) ++k;
        auto domain = s.substr(i + 1, k - i - 1);
        if (j < i && domain.size() >= 3 && domain.find('.') != std::string_view::npos) {
            out.append(s.substr(last, j - last));
            out.append("[redacted]");
            last = i = k;
            continue;
        }
        ++i;
    }
    out.append(s.substr(last));
    return out;
}

// Length of an IPv4 address starting at s[i] (0 when none): four groups of
// 1-3 digits, each at most 255, longest group first with backtracking.
std::size_t match_ipv4(std::string_view s, std::size_t i, int group = 0) {
    for (std::size_t len = 3; len >= 1; --len) {
        if (i + len > s.size()) continue;
        bool digits = true;
        int value = 0;
        for (std::size_t k = 0; k < len; ++k) {
            if (!is_digit(s[i + k])) {
                digits = false;
                break;
            }
            value = value * 10 + (s[i + k] - '0');
        }
        if (!digits || value > 255) continue;
        if (group == 3) return len;
        std::size_t next = i + len;
        if (next < s.size() && s[next] == '.') {
            if (std::size_t rest = match_ipv4(s, next + 1, group + 1)) return len + 1 + rest;
        }
    }
    return 0;
}

std::string redact_ipv4(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            if (std::size_t n = match_ipv4(s, i)) {
                out.append("[ip]");
                i += n;
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return out;
}

std::string redact_bearer(std::string_view text) {
    std::string cur(text);
    // Also as a form or a query writes it ("Authorization%3A+Bearer+…").
    for (std::string_view prefix : {"Bearer ", "bearer ", "Bearer+", "bearer+", "Bearer%20", "bearer%20"}) {
        std::string out;
        std::size_t pos = 0;
        std::string_view s = cur;
        for (std::size_t at = s.find(prefix, pos); at != std::string_view::npos; at = s.find(prefix, pos)) {
            std::size_t begin = at + prefix.size();
            std::size_t end = token_end(s, begin, "\"',&");
            out.append(s.substr(pos, begin - pos));
            if (end - begin > 8)
                out.append("[redacted]");
            else
                out.append(s.substr(begin, end - begin));
            pos = end;
        }
        out.append(s.substr(pos));
        cur = std::move(out);
    }
    return cur;
}

// Length of the blank at s[i]: a space or a tab, or a line break or tab as
// the logs escape it ("\n", "\t", "\x0a", "\x09"...); 0 when none.
std::size_t blank_len(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == ' ' || s[i] == '\t') return 1;
    const auto rest = s.substr(i);
    for (std::string_view e : {"\\n", "\\r", "\\t"})
        if (rest.starts_with(e)) return e.size();
    for (std::string_view e : {"\\x0a", "\\x0d", "\\x09", "\\x0A", "\\x0D"})
        if (rest.starts_with(e)) return e.size();
    return 0;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (std::size_t n = blank_len(s, i)) i += n;
    return i;
}

// A JSON member name: `"run"` followed by optional blanks and ":".
bool is_json_key(std::string_view s, std::size_t begin, std::size_t end) {
    if (begin == 0 || s[begin - 1] != '"' || end >= s.size() || s[end] != '"') return false;
    std::size_t k = end + 1;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    return k < s.size() && s[k] == ':';
}

// A label the program writes before a value ("allow_permission_entries: 141"):
// lower-case words joined by "_", then ":". Random tokens are not made so.
bool is_own_label(std::string_view s, std::size_t begin, std::size_t end) {
    if (end >= s.size() || s[end] != ':' || s[begin] < 'a' || s[begin] > 'z') return false;
    const std::string_view run = s.substr(begin, end - begin);
    if (run.back() == '_' || run.find('_') == std::string_view::npos ||
        run.find("__") != std::string_view::npos)
        return false;
    return std::all_of(run.begin(), run.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; });
}

// The program's own files ("velmora-diagnostic.jsonl",
// "VelmoraConnector_rCURRENT.log") and catalog migrations
// ("032_album_full_text_held_inserts"): names support reads, never secrets.
bool is_own_name(std::string_view run) {
    static constexpr std::string_view kOwnExtensions[] = {".jsonl",      ".json",       ".log", ".sqlite",
                                                          ".sqlite-wal", ".sqlite-shm", ".zip", ".lock"};
    if (ascii_lower(run.substr(0, 7)) == "velmora")
        for (auto ext : kOwnExtensions)
            if (run.ends_with(ext)) return true;
    if (run.size() < 5 || !is_digit(run[0]) || !is_digit(run[1]) || !is_digit(run[2]) || run[3] != '_')
        return false;
    return std::all_of(run.begin() + 4, run.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; });
}

std::string redact_long_identifiers(std::string_view s) {
    auto ident = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; };
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!ident(s[i])) {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && ident(s[j])) ++j;
        const auto run = s.substr(i, j - i);
        if (run.size() >= 24 && !is_json_key(s, i, j) && !is_own_label(s, i, j) && !is_own_name(run))
            out.append("[redacted]");
        else
            out.append(run);
        i = j;
    }
    return out;
}

constexpr std::string_view kSecretKeys[] = {"password",       "api_key",      "api-key",
                                            "apikey",         "app_secret",   "qobuz_app_secret",
                                            "qobuz_password", "fingerprint",  "device_fingerprint",
                                            "refresh_token",  "access_token", "token",
                                            "client_secret"};
// "=" percent-encoded once or twice (a query carried inside another
// address) or as an HTML entity.
constexpr std::string_view kKeySeps[] = {":", "=", "%3d", "%253d", "&#61;", "&#x3d;"};

// Where the separator after a key at `from` ends (blanks around it
// skipped), or npos when no separator follows.
std::size_t after_separator(std::string_view lowered, std::size_t from) {
    std::size_t i = skip_blanks(lowered, from);
    for (auto sep : kKeySeps)
        if (lowered.substr(i).starts_with(sep)) return skip_blanks(lowered, i + sep.size());
    return std::string_view::npos;
}

bool already_redacted(std::string_view at) {
    return at.starts_with("[redacted]") || at.starts_with("[REDACTED]");
}

// `key` + separator outside quotes ("refresh_token=…", "token : …"), any
// letter case; the value runs to whitespace, ",", "]" or "}".
std::string redact_key_values(std::string s) {
    for (auto key : kSecretKeys) {
        const std::string lowered = ascii_lower(s);
        std::string out;
        std::size_t pos = 0;
        for (std::size_t at = lowered.find(key); at != std::string::npos; at = lowered.find(key, at + 1)) {
            if (at < pos) continue;
            const std::size_t begin = after_separator(lowered, at + key.size());
            if (begin == std::string_view::npos) continue;
            const std::size_t end = token_end(s, begin, ",]}");
            out.append(s, pos, begin - pos);
            const std::string_view value = std::string_view(s).substr(begin, end - begin);
            if (!value.empty() && !already_redacted(std::string_view(s).substr(begin)))
                out.append("[REDACTED]");
            else
                out.append(value);
            pos = end;
        }
        out.append(s, pos, std::string::npos);
        s = std::move(out);
    }
    return s;
}

// A text with JSON string escapes undone ("\u005f", "\\", "\"", "\/"), and
// for each byte of it the bytes of the original it stands for, so that a
// secret found in the decoded form is cut out of the line as it was.
struct DecodedText {
    std::string text;
    std::vector<std::size_t> from, to;  // byte i of text came from original [from[i], to[i])
};

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at s[i], or none.
std::optional<unsigned> unicode_escape_at(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex_value(s[k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
}

// One level of escapes undone; none when the text holds none. Other
// escapes ("\n", "\t") stay as written: the blank rules read them so.
std::optional<DecodedText> decode_once(const DecodedText& in) {
    const std::string_view s = in.text;
    DecodedText out;
    bool changed = false;
    auto put = [&](std::string_view bytes, std::size_t a, std::size_t b) {
        for (char c : bytes) {
            out.text.push_back(c);
            out.from.push_back(in.from[a]);
            out.to.push_back(in.to[b - 1]);
        }
    };
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            if (auto cp = unicode_escape_at(s, i)) {
                std::string bytes;
                append_utf8(bytes, *cp);
                put(bytes, i, i + 6);
                i += 6;
                changed = true;
                continue;
            }
            if (s[i + 1] == '\\' || s[i + 1] == '"' || s[i + 1] == '/') {
                put(s.substr(i + 1, 1), i, i + 2);
                i += 2;
                changed = true;
                continue;
            }
        }
        put(s.substr(i, 1), i, i + 1);
        ++i;
    }
    if (!changed) return std::nullopt;
    return out;
}

// The text with its line breaks taken out, raw or as the logs escape them
// ("\x0a", "\n"): a key a message split over two lines
// ("access_tok\x0aen=…") reads whole again. None when it holds none.
std::optional<DecodedText> join_broken_lines(const DecodedText& in) {
    const std::string_view s = in.text;
    DecodedText out;
    bool changed = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t skip = s[i] == '\n' || s[i] == '\r' ? 1 : 0;
        if (s[i] == '\\') {
            const auto rest = ascii_lower(s.substr(i, 4));
            for (std::string_view e : {"\\x0a", "\\x0d", "\\n", "\\r"})
                if (std::string_view(rest).starts_with(e)) skip = e.size();
        }
        if (skip) {
            i += skip;
            changed = true;
            continue;
        }
        out.text.push_back(s[i]);
        out.from.push_back(in.from[i]);
        out.to.push_back(in.to[i]);
        ++i;
    }
    if (!changed) return std::nullopt;
    return out;
}

struct Span {
    std::size_t begin, end;
};

// Values of `key` + separator outside quotes, as redact_key_values finds them.
void key_value_spans(std::string_view s, std::vector<Span>& spans) {
    const std::string lowered = ascii_lower(s);
    for (auto key : kSecretKeys)
        for (std::size_t at = lowered.find(key); at != std::string::npos; at = lowered.find(key, at + 1)) {
            const std::size_t begin = after_separator(lowered, at + key.size());
            if (begin != std::string_view::npos) spans.push_back({begin, token_end(s, begin, ",]}")});
        }
}

// Values of quoted secret names ("key": "value", 'key': 'value').
void quoted_value_spans(std::string_view s, std::vector<Span>& spans) {
    static constexpr std::string_view kQuotedKeys[] = {
        "refresh_token", "access_token", "authorization",      "password",    "api_key",
        "app_secret",    "qobuz_app_id", "device_fingerprint", "fingerprint", "client_secret",
        "credentials",   "credential",   "id_token",           "token",       "qobuz_app_secret"};
    const std::string lowered = ascii_lower(s);
    for (auto key : kQuotedKeys)
        for (char quote : {'"', '\''})
            for (std::size_t at = lowered.find(key); at != std::string::npos;
                 at = lowered.find(key, at + 1)) {
                if (at == 0 || s[at - 1] != quote || at + key.size() >= s.size() ||
                    s[at + key.size()] != quote)
                    continue;
                std::size_t i = skip_blanks(s, at + key.size() + 1);
                if (i >= s.size() || s[i] != ':') continue;
                i = skip_blanks(s, i + 1);
                if (i >= s.size() || s[i] != quote) continue;
                const std::size_t end = s.find(quote, i + 1);
                if (end != std::string_view::npos) spans.push_back({i + 1, end});
            }
}

// The credentials after "Authorization:" (or "%3A"): every scheme's, but a
// bearer token only past 8 bytes, as the bearer rule keeps short ones.
void authorization_spans(std::string_view s, std::vector<Span>& spans) {
    constexpr std::string_view kName = "authorization";
    const std::string lowered = ascii_lower(s);
    auto plus_or_blanks = [&](std::size_t i) {
        for (;;) {
            if (i < s.size() && s[i] == '+') {
                ++i;
            } else if (lowered.substr(i).starts_with("%20")) {
                i += 3;
            } else if (std::size_t n = blank_len(s, i)) {
                i += n;
            } else {
                return i;
            }
        }
    };
    for (std::size_t at = lowered.find(kName); at != std::string::npos; at = lowered.find(kName, at + 1)) {
        std::size_t i = skip_blanks(s, at + kName.size());
        if (lowered.substr(i).starts_with(":"))
            i += 1;
        else if (lowered.substr(i).starts_with("%3a"))
            i += 3;
        else
            continue;
        constexpr std::string_view kStops = "\"',&;\\+%";
        const std::size_t scheme = plus_or_blanks(i);
        const std::size_t scheme_end = token_end(s, scheme, kStops);
        const std::size_t creds = plus_or_blanks(scheme_end);
        const std::size_t creds_end = token_end(s, creds, "\"',&;\\");
        if (creds_end == creds) {
            // One word only: that is the secret.
            if (scheme_end > scheme) spans.push_back({scheme, scheme_end});
            continue;
        }
        const bool bearer = lowered.substr(scheme, scheme_end - scheme) == "bearer";
        if (!bearer || creds_end - creds > 8) spans.push_back({creds, creds_end});
    }
}

// The key rules applied to the line as written and to its decoded forms
// ("access_token\u003d…", "{"access\u005ftoken":…}", an escaped JSON text
// escaped again by the diagnostic log, a key split by a line break), each
// value found replaced in the line as it was.
std::string redact_decoded_secrets(std::string_view line) {
    DecodedText level;
    level.text = std::string(line);
    for (std::size_t i = 0; i < line.size(); ++i) {
        level.from.push_back(i);
        level.to.push_back(i + 1);
    }
    std::vector<Span> found;
    // A log line's JSON is escaped at most twice (a message quoting JSON,
    // written into the diagnostic log); once more is margin.
    auto find_in = [&](const DecodedText& form) {
        std::vector<Span> spans;
        key_value_spans(form.text, spans);
        quoted_value_spans(form.text, spans);
        authorization_spans(form.text, spans);
        for (const auto& sp : spans)
            if (sp.end > sp.begin && !already_redacted(std::string_view(form.text).substr(sp.begin)))
                found.push_back({form.from[sp.begin], form.to[sp.end - 1]});
    };
    for (int depth = 0; depth < 4; ++depth) {
        find_in(level);
        if (auto joined = join_broken_lines(level)) find_in(*joined);
        auto next = decode_once(level);
        if (!next) break;
        level = std::move(*next);
    }
    if (found.empty()) return std::string(line);
    std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t pos = 0;
    for (const auto& sp : found) {
        if (sp.end <= pos) continue;
        const std::size_t begin = std::max(sp.begin, pos);
        out.append(line.substr(pos, begin - pos));
        if (begin == sp.begin) out.append("[REDACTED]");
        pos = sp.end;
    }
    out.append(line.substr(pos));
    return out;
}

// Every value of a cookie header ("Cookie: sid=…; theme=…",
// "Set-Cookie: session=…; Path=/").
std::string redact_cookies(std::string_view s) {
    constexpr std::string_view kHeader = "cookie:";
    const std::string lowered = ascii_lower(s);
    std::string out;
    std::size_t pos = 0, search = 0;
    for (std::size_t at = lowered.find(kHeader); at != std::string::npos;
         at = lowered.find(kHeader, search)) {
        search = at + kHeader.size();
        std::size_t i = skip_blanks(s, search);
        while (i < s.size()) {
            const std::size_t eq = s.find_first_of("=; \t\"',", i);
            if (eq == std::string_view::npos || s[eq] != '=' || eq == i) break;
            const std::size_t end = token_end(s, eq + 1, ";\"',");
            const std::string_view value = s.substr(eq + 1, end - eq - 1);
            out.append(s.substr(pos, eq + 1 - pos));
            out.append(!value.empty() && !already_redacted(value) ? std::string_view("[REDACTED]") : value);
            pos = search = end;
            if (end >= s.size() || s[end] != ';') break;
            i = skip_blanks(s, end + 1);
        }
    }
    out.append(s.substr(pos));
    return out;
}

// Whether the line ends with a secret's name and its separator, its value
// left for the next line (pretty-printed JSON: "\"access_token\":").
bool value_follows(std::string_view line) {
    const std::string lowered = ascii_lower(line);
    std::string_view l = lowered;
    auto trim_end = [&] {
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    };
    trim_end();
    if (!l.ends_with(':') && !l.ends_with('=')) return false;
    l.remove_suffix(1);
    trim_end();
    for (std::string_view quote : {"\\\"", "\"", "'"})
        if (l.ends_with(quote)) {
            l.remove_suffix(quote.size());
            break;
        }
    static constexpr std::string_view kQuotedOnly[] = {"authorization", "credential", "id_token",
                                                       "qobuz_app_id"};
    return std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys),
                       [&](auto k) { return l.ends_with(k); }) ||
           std::any_of(std::begin(kQuotedOnly), std::end(kQuotedOnly),
                       [&](auto k) { return l.ends_with(k); });
}

// The line with its first value (a quoted text or a token) redacted: the
// value of the line before's secret.
std::string redact_leading_value(std::string_view line) {
    std::size_t i = 0;
    while (std::size_t n = whitespace_len(line, i)) i += n;
    if (i >= line.size()) return std::string(line);
    std::string out(line.substr(0, i));
    const char q = line[i];
    if (q == '"' || q == '\'') {
        const std::size_t end = line.find(q, i + 1);
        out += q;
        out += "[REDACTED]";
        if (end != std::string_view::npos) out.append(line.substr(end));
        return out;
    }
    out += "[REDACTED]";
    out.append(line.substr(token_end(line, i, ",]}")));
    return out;
}

bool is_blank_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i)
        if (whitespace_len(line, i) == 0) return false;
    return true;
}

std::string cut_line(std::string s) {
    if (s.size() <= kSanitizedLineMaxBytes) return s;
    std::size_t cut = kSanitizedLineMaxBytes;
    // Back up to a character boundary: a continuation byte cannot start one.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    s.append("…");
    return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

std::string redact_home_prefix(std::string_view text, std::string_view prefix) {
    // An empty prefix matches everywhere and would never advance.
    if (prefix.empty()) return std::string(text);
    bool windows = prefix.find('\\') != std::string_view::npos;
    return redact_home(text, prefix, windows ? '\\' : '/', windows);
}

std::string redact_urls(std::string_view s, bool fleet) {
    std::string out;
    std::size_t pos = 0;
    // One forward search for "http": looking for "https://" and "http://"
    // separately rescans the rest of the line for each URL.
    std::size_t probe = pos;
    while (pos < s.size()) {
        std::size_t at = s.find("http", probe);
        if (at == std::string_view::npos) break;
        std::string_view after = s.substr(at + 4);
        if (!after.starts_with("://") && !after.starts_with("s://")) {
            probe = at + 1;
            continue;
        }
        std::size_t end = token_end(s, at, "\"')");
        std::string_view url = s.substr(at, end - at);
        std::string lower = ascii_lower(url);
        bool tunnel = lower.find(kQuickTunnelLabel) != std::string::npos ||
                      lower.find(kNamedTunnelSuffix) != std::string::npos ||
                      lower.find(kServiceDomain) != std::string::npos ||
                      (fleet && lower.find("/stream/") != std::string::npos);
        out.append(s.substr(pos, at - pos));
        if (tunnel)
            out.append("[tunnel]");
        else
            out.append(url.substr(0, url.find('?')));
        pos = probe = end;
    }
    if (pos < s.size()) out.append(s.substr(pos));
    return out;
}

std::string redact_stream_tokens(std::string_view s) {
    constexpr std::string_view kMarker = "/stream/";
    // Characters that end a path segment wherever a URL sits in a log line.
    auto segment_end = [&](std::size_t from) {
        std::size_t e = from;
        while (e < s.size() && s[e] != '/' && s[e] != '?' && s[e] != '#' && s[e] != '&' && s[e] != '<' &&
               s[e] != '>' && s[e] != '"' && s[e] != '\'' && static_cast<unsigned char>(s[e]) > 0x20)
            ++e;
        return e;
    };
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = s.find(kMarker, pos);
        if (at == std::string_view::npos) break;
        const std::size_t id_end = segment_end(at + kMarker.size());
        out.append(s.substr(pos, id_end - pos));
        pos = id_end;
        if (id_end >= s.size() || s[id_end] != '/' || id_end == at + kMarker.size()) continue;
        const std::size_t token_end = segment_end(id_end + 1);
        if (token_end == id_end + 1) continue;
        out.append("/<redacted>");
        pos = token_end;
    }
    out.append(s.substr(pos));
    return out;
}

std::string log_field(std::string_view text, std::size_t max_bytes) {
    std::size_t cut = std::min(max_bytes, text.size());
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out;
    out.reserve(cut + 8);
    append_escaped_record(out, text.substr(0, cut));
    if (cut < text.size()) out += "…";
    return out;
}

std::string redact_quoted_values(std::string_view text, std::initializer_list<std::string_view> keys) {
    std::string cur(text);
    // The key's quote: JSON's, Python's, and JSON's as a JSON text inside
    // another JSON string writes it (the diagnostic log's messages).
    static constexpr std::string_view kQuotes[] = {"\"", "'", "\\\""};
    for (std::string_view key : keys) {
        for (std::string_view quote : kQuotes) {
            const std::string name = std::string(quote) + std::string(key) + std::string(quote) + ":";
            std::string out;
            std::size_t pos = 0;
            std::string_view s = cur;
            for (std::size_t at = s.find(name, pos); at != std::string_view::npos; at = s.find(name, pos)) {
                // Blanks, plain or escaped, may stand between the colon and the value.
                const std::size_t open = skip_blanks(s, at + name.size());
                if (s.substr(open, quote.size()) != quote) {
                    out.append(s.substr(pos, open - pos));
                    pos = open;
                    continue;
                }
                const std::size_t begin = open + quote.size();
                const std::size_t end = s.find(quote, begin);
                if (end == std::string_view::npos) break;
                out.append(s.substr(pos, begin - pos));
                out.append("[redacted]");
                out.append(quote);  // the closing quote is copied with the marker
                pos = end + quote.size();
            }
            out.append(s.substr(pos));
            cur = std::move(out);
        }
    }
    return cur;
}

std::string sanitize_log_line(std::string_view line, bool fleet) {
    std::string s = redact_home_prefix(line, "/Users/");
    s = redact_home_prefix(s, "/home/");
    s = redact_home_prefix(s, "c:\\users\\");
    s = replace_all(s, "Library/Application Support/Velmora", "Library/Application Support/[app]");
    s = replace_all(s, "AppData\\Roaming\\Velmora", "AppData\\Roaming\\[app]");
    s = replace_all(s, "AppData/Roaming/Velmora", "AppData/Roaming/[app]");
    s = redact_emails(s);
    if (fleet) s = redact_ipv4(s);
    s = redact_urls(s, fleet);
    s = redact_quoted_values(s, {"refresh_token", "access_token", "Authorization", "authorization"});
    s = redact_bearer(s);
    s = redact_long_identifiers(s);
    return cut_line(std::move(s));
}

std::string sanitize_fleet_log_line(std::string_view line) noexcept {
    try {
        return sanitize_log_line(line, true);
    } catch (...) {
        VLOG_WARN(kSanitizerTarget, "[log_sanitizer] fleet log line sanitize panicked — omitting line");
        try {
            return "[log line omitted]";
        } catch (...) {
            // Out of memory even for the placeholder; the failure is logged above.
            return {};
        }
    }
}

bool keep_support_log_line(std::string_view line) {
    std::string l = ascii_lower(line);
    auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
    if (has("auth.json") && (has("refresh_token") || has("access_token"))) return false;
    if (has("returning credentials") && has("refresh_token")) return false;
    if (has("writing credentials") && has("refresh_token")) return false;
    return true;
}

std::optional<std::string> sanitize_support_log(std::string_view text) noexcept {
    try {
        std::deque<std::string> kept;
        bool carried = false;  // the line before left a secret's value to this one
        for (auto line : split_lines(text)) {
            const bool carry = carried;
            carried = value_follows(line) || (carried && is_blank_line(line));
            if (!keep_support_log_line(line)) continue;
            kept.push_back(sanitize_export_line(carry ? redact_leading_value(line) : line));
            if (kept.size() > kSupportLogMaxLines) kept.pop_front();
        }
        std::string out;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i) out.push_back('\n');
            out.append(kept[i]);
        }
        return out;
    } catch (...) {
        VLOG_WARN(kSanitizerTarget, "[log_sanitizer] support log sanitize panicked — omitting attachment");
        return std::nullopt;
    }
}

std::string sanitize_export_line(std::string_view line) {
    std::string s = redact_cookies(redact_key_values(sanitize_log_line(line, false)));
    s = redact_quoted_values(
        s, {"refresh_token", "access_token", "Authorization", "authorization", "password", "api_key",
            "app_secret", "qobuz_app_secret", "qobuz_app_id", "fingerprint", "device_fingerprint",
            "client_secret", "credential", "credentials", "token", "id_token"});
    return redact_decoded_secrets(s);
}

std::string sanitize_config_line(std::string_view line) noexcept {
    try {
        return replace_all(sanitize_export_line(line), "[redacted]", "[REDACTED]");
    } catch (...) {
        VLOG_DEBUG(kSanitizerTarget, "[log_sanitizer] config line sanitize failed — line redacted whole");
        try {
            return "[REDACTED]";
        } catch (...) {
            // Out of memory even for the placeholder; the failure is logged above.
            return {};
        }
    }
}

std::string sanitize_config_text(std::string_view text) noexcept {
    try {
        std::string out;
        bool first = true, carried = false;
        for (auto line : split_lines(text)) {
            if (!first) out.push_back('\n');
            first = false;
            out.append(sanitize_config_line(carried ? redact_leading_value(line) : line));
            carried = value_follows(line) || (carried && is_blank_line(line));
        }
        return out;
    } catch (...) {
        VLOG_DEBUG(kSanitizerTarget, "[log_sanitizer] config text sanitize failed — omitting the text");
        return {};
    }
}

}  // namespace velmora::core
