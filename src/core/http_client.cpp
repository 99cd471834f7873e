/*
 * Runs HTTP transfers on libcurl, either blocking on the caller's thread or many at once on one
 * worker thread, and turns each outcome into a response or a coded error. Both ways share the same
 * steps: prepare checks the request and configures an easy handle, the callbacks collect status,
 * headers and body in a Transfer, and conclude maps libcurl's result. Callbacks can only stop a
 * transfer through a return value, so they leave the reason in Transfer flags, which conclude and
 * make_error read afterwards. Buffered responses then go through response_of for charset decoding,
 * while streams hand their chunks straight to the caller's handlers. HttpMulti passes jobs to its
 * thread through a mutex-guarded queue, and that thread alone drives the transfers.
 */
#include "core/http_client.hpp"
#include "core/http_multi.hpp"

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace velmora::core {

namespace {

// Must run before any other libcurl call, so both prepare and the HttpMulti constructor start with
// it. The once_flag makes concurrent first calls wait until initialisation is finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---------------------------------------------------------------------------
// Charset decoding

void append_replacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// UTF-8 with every broken sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds check comes first, so a sequence cut off at the end of the input counts as broken
    // instead of being read past.
    auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char c = byte(i);
        // Stays 0 when no pattern matches. C0 and C1 and the second-byte limits after E0 and F0
        // reject overlong forms, the limit after ED rejects surrogates, and the one after F4
        // rejects values above U+10FFFF.
        std::size_t n = 0;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF && cont(i + 1))
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && byte(i + 1) < 0xA0) &&
                 !(c == 0xED && byte(i + 1) >= 0xA0))
            n = 3;
        else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
                 !(c == 0xF0 && byte(i + 1) < 0x90) && !(c == 0xF4 && byte(i + 1) >= 0x90))
            n = 4;
        // A broken sequence costs one byte at a time, so the bytes after it are examined afresh.
        // E2 82 41 gives U+FFFD for E2, U+FFFD for the stray 82, then a plain "A".
        if (n == 0) {
            append_replacement(out);
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Walks the parameters after the first ";" and returns the charset in lower case without its
// quotes. For text/html; charset="UTF-8" the parameter is trimmed, split at "=", and yields utf-8.
// The first charset parameter wins.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        auto end = content_type.find(';', pos);
        auto param =
            trim(content_type.substr(pos, end == std::string_view::npos ? end : end - pos), kLineSpace);
        auto eq = param.find('=');
        if (eq != std::string_view::npos && iequals_ascii(trim(param.substr(0, eq), kLineSpace), "charset")) {
            auto v = trim(param.substr(eq + 1), kLineSpace);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return ascii_lower(v);
        }
        // Resumes on the next ";" itself, which the loop's find then hits at once. After the last
        // parameter pos is the string's size, so find fails and the loop ends.
        pos = end == std::string_view::npos ? content_type.size() : end;
    }
    return std::nullopt;
}

// Only the part before the first ";" counts, so application/problem+json; v=1 is text through its
// +json suffix.
bool is_text_type(std::string_view content_type) {
    std::string mime = ascii_lower(trim(content_type.substr(0, content_type.find(';')), kLineSpace));
    if (mime.starts_with("text/")) return true;
    for (std::string_view t : {"application/json", "application/xml", "application/javascript",
                               "application/x-www-form-urlencoded"})
        if (mime == t) return true;
    return mime.ends_with("+xml") || mime.ends_with("+json");
}

// Labels the web treats as windows-1252 (its superset of Latin-1).
std::string canonical_charset(const std::string& label) {
    // Expects a label already lowered by charset_of, since these comparisons are case-sensitive.
    if (label == "latin1" || label == "iso-8859-1" || label == "iso8859-1" || label == "iso_8859-1" ||
        label == "us-ascii" || label == "ascii" || label == "l1" || label == "cp1252" || label == "x-cp1252")
        return "windows-1252";
    return label;
}

// Converts with ICU; undecodable input becomes U+FFFD. nullopt when ICU does
// not know the charset.
std::optional<std::string> icu_to_utf8(std::string_view bytes, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status) || !conv) return std::nullopt;
    // Room for two UTF-16 units per input byte plus slack, which normally makes a single
    // conversion enough.
    std::u16string wide(bytes.size() * 2 + 16, u'\0');
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    // On overflow ICU still reports the full length needed in n, so a second pass with that size
    // plus a terminator fits. The status must be reset first, because ICU functions do nothing
    // when they are handed a failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        wide.assign(static_cast<std::size_t>(n) + 1, u'\0');
        status = U_ZERO_ERROR;
        n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                          static_cast<int32_t>(bytes.size()), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units, so three per unit is enough.
    std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
    int32_t len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr,
                       &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Leaves the body untouched when there is no content type, or when the type is not text and names
// no charset. A named charset is enough to have any type decoded.
std::string decode_body(std::string body, const std::optional<std::string>& content_type) {
    if (!content_type) return body;
    auto cs = charset_of(*content_type);
    if (!cs && !is_text_type(*content_type)) return body;
    std::string charset = cs ? canonical_charset(*cs) : std::string("utf-8");
    if (charset != "utf-8" && charset != "utf8") {
        // The conversion reads body without consuming it, so when it fails the original bytes are
        // still there for the UTF-8 path below.
        if (auto converted = icu_to_utf8(body, charset)) return std::move(*converted);
        // An unknown charset reads as UTF-8.
    }
    std::string_view view = body;
    // The byte order mark is dropped so that a parser does not meet it as the first character of
    // the text.
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    return utf8_lossy(view);
}

// ---------------------------------------------------------------------------
// One transfer

struct Transfer {
    // Borrowed from the caller or from the Job. prepare sets it before any callback can run, and
    // the callbacks dereference it without a check.
    const HttpRequest* req = nullptr;
    // Null for buffered requests; on_write uses this to choose between collecting the body and
    // passing chunks on.
    const HttpStreamHandlers* stream = nullptr;
    HttpHeaders headers;
    // Follows each status line as it arrives; conclude later replaces it with libcurl's own code
    // if there is one.
    int last_status = 0;
    bool head_done = false;       // final response head received
    bool head_delivered = false;  // on_head called (streams)
    // Tells a stop the handlers asked for from a real failure: libcurl reports both as
    // CURLE_WRITE_ERROR, and conclude turns only this one into success.
    bool stopped_by_caller = false;
    bool too_large = false;
    bool cancelled = false;
    std::string refused_address;  // set when the connect policy said no
    std::string body;
    // Not owned; Easy frees it. make_error needs it to ask for the OS error and the connect time.
    CURL* curl = nullptr;
};

// libcurl calls this for each address it tries, after name resolution, which is why the policy
// sees the real peer and not the host name in the URL.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
    auto& t = *static_cast<Transfer*>(user);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a->addr);
    if (t.req->connect_policy && !t.req->connect_policy->allowed(*sa)) {
        // Keeps the first refused address when a host resolves to several, and make_error quotes
        // it.
        if (t.refused_address.empty()) t.refused_address = address_text(*sa);
        return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps the socket from leaking into child processes the program starts.
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

int parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK"
    auto sp = line.find(' ');
    // A line with no space has no code and gives 0, which on_header treats like an interim
    // response.
    if (sp == std::string_view::npos) return 0;
    int code = 0;
    for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
    return code;
}

// Calls on_head at most once, whichever of on_header, on_write or http_stream gets here first. The
// flag is set before the call, so a handler that returns false is not asked again. Buffered
// transfers pass straight through.
bool deliver_head(Transfer& t) {
    if (t.head_delivered || !t.stream) return true;
    t.head_delivered = true;
    if (t.stream->on_head && !t.stream->on_head(t.last_status, t.headers)) {
        t.stopped_by_caller = true;
        return false;
    }
    return true;
}

// libcurl hands over one header line per call. Any return value other than the full size aborts
// the transfer with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t nitems, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * nitems);
    std::string_view content = trim(line, kLineSpace);
    if (line.starts_with("HTTP/")) {
        // A new response (interim, redirect or final): keep only its headers.
        t.headers.clear();
        t.head_done = false;
        t.last_status = parse_status_line(content);
        return size * nitems;
    }
    // The blank line closes a response head. Below 200 it was an interim response such as 100, and
    // the real head is still to come.
    if (content.empty()) {
        if (t.last_status < 200) return size * nitems;
        t.head_done = true;
        // A redirect that is about to be followed is not the answer.
        bool following = t.req->max_redirects > 0 && t.last_status >= 300 && t.last_status < 400 &&
                         std::any_of(t.headers.begin(), t.headers.end(),
                                     [](const auto& h) { return iequals_ascii(h.first, "location"); });
        if (!following && !deliver_head(t)) return 0;
        return size * nitems;
    }
    // Splits at the first colon, so a value holding colons, such as a URL or a time, stays whole.
    // Repeated names stay as separate entries in order of arrival, and lines without a colon are
    // ignored.
    auto colon = content.find(':');
    if (colon != std::string_view::npos) {
        t.headers.emplace_back(std::string(trim(content.substr(0, colon), kLineSpace)),
                               std::string(trim(content.substr(colon + 1), kLineSpace)));
    }
    return size * nitems;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    // Returning 0 gives the same CURLE_WRITE_ERROR as the body cap does, so the flag has to record
    // which of them it was.
    if (t.req->cancelled && t.req->cancelled()) {
        t.cancelled = true;
        return 0;
    }
    if (t.stream) {
        // Usually does nothing because on_header has already delivered the head; it guarantees
        // that on_data never runs before on_head.
        if (!deliver_head(t)) return 0;
        if (t.stream->on_data && !t.stream->on_data(std::span<const char>(data, n))) {
            t.stopped_by_caller = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the buffer never exceeds the cap. A body of exactly max_body
    // bytes passes, and one byte more fails without keeping any of that chunk.
    if (t.body.size() + n > t.req->max_body) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

// libcurl also calls this while no data is moving, so a cancel is noticed on a silent connection,
// where on_write would not run. A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.req->cancelled && t.req->cancelled()) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

Error make_error(CURLcode rc, const Transfer& t, const std::string& url, const char* errbuf) {
    const std::string shown = redact_url(url);
    // The error buffer holds the more specific text but may be left empty, in which case the
    // generic description of the code is used.
    const std::string detail =
        (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    auto sending = [&](std::string_view what) {
        return fmt::format("error sending request for url ({}): {}", shown, what);
    };
    // The flags left by the callbacks are tested before rc, because libcurl sees only a failed
    // write or a failed connect and cannot name the real cause.
    if (t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return Error("cancelled", "cancelled");
    if (!t.refused_address.empty())
        return Error(fmt::format("request refused: peer address not allowed ({})", t.refused_address),
                     "refused");
    if (t.too_large) return Error("request or response body error: body too large", "body_too_large");
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // A 3xx status already seen means the forbidden scheme came from a redirect target and
            // not from the request's own URL.
            if (t.last_status >= 300 && t.last_status < 400)
                return Error(
                    fmt::format("error following redirect for url ({}): URL scheme is not allowed", shown),
                    "redirect");
            return Error("builder error: URL scheme is not allowed", "builder");
        case CURLE_URL_MALFORMAT:
            return Error("builder error: invalid URL", "builder");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error(
                sending("error trying to connect: dns error: failed to lookup address information: " +
                        detail),
                "dns");
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(t.curl, CURLINFO_OS_ERRNO, &os_errno);
            // With an OS error the text reads, for errno 111 on Linux, "Connection refused (os
            // error 111)"; without one libcurl's own detail stands in.
            std::string os =
                os_errno ? fmt::format("{} (os error {})",
                                       std::system_category().message(static_cast<int>(os_errno)), os_errno)
                         : detail;
            return Error(sending("error trying to connect: tcp connect error: " + os), "connect");
        }
        case CURLE_OPERATION_TIMEDOUT: {
            // Sorts one libcurl code into three by progress: head complete gives body_timeout, no
            // connection yet gives connect_timeout, and anything between gives timeout.
            if (t.head_done)
                return Error("request or response body error: operation timed out", "body_timeout");
            // Stays 0 until the TCP connection is established.
            double connect_time = 0;
            curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME, &connect_time);
            if (connect_time <= 0)
                return Error(sending("error trying to connect: operation timed out"), "connect_timeout");
            return Error(sending("operation timed out"), "timeout");
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return Error(sending("error trying to connect: " + detail), "tls");
        case CURLE_TOO_MANY_REDIRECTS:
            return Error(fmt::format("error following redirect for url ({}): too many redirects", shown),
                         "redirect");
        case CURLE_PARTIAL_FILE:
            return Error("request or response body error: error reading a body from connection: " + detail,
                         "body");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            // The same network failure is a broken body once the head has arrived, and a failed
            // send before that. is_body_error relies on this split.
            if (t.head_done)
                return Error(
                    "request or response body error: error reading a body from connection: " + detail,
                    "body");
            return Error(sending("connection error: " + detail), "send");
        default:
            if (t.head_done) return Error("request or response body error: " + detail, "body");
            return Error(sending(detail), "send");
    }
}

// Owns the header list. libcurl keeps only the pointer it is given, so this must live until the
// transfer has ended.
struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// One easy handle with what it points to while it runs.
struct Easy {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, &curl_easy_cleanup};
    CurlSlist headers;
    char errbuf[CURL_ERROR_SIZE] = {};
};

// Sets up the transfer of `req` into `t` (which must outlive the handle).
Status prepare(const HttpRequest& req, Transfer& t, Easy& e) {
    global_init();
    // Catches a request cancelled before it began, so no handle is created for it.
    if (req.cancelled && req.cancelled()) return fail("cancelled", "cancelled");
    {
        // libcurl would guess a scheme for a URL such as "example/x", so a missing one is refused
        // here. The scheme is lowered first, which lets "HTTPS" through.
        std::string_view u = req.url;
        auto scheme_end = u.find("://");
        if (scheme_end == std::string_view::npos)
            return fail("builder error: relative URL without a base", "builder");
        std::string scheme = ascii_lower(u.substr(0, scheme_end));
        if (scheme != "http" && scheme != "https")
            return fail("builder error: URL scheme is not allowed", "builder");
    }
    e.curl.reset(curl_easy_init());
    if (!e.curl) return fail("builder error: cannot create client", "builder");
    CURL* c = e.curl.get();
    // Both pointers must be in place before the transfer starts, since the callbacks use req and
    // make_error uses curl.
    t.curl = c;
    t.req = &req;

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Without this libcurl may use signals for timeouts, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, e.errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name in the URL.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // Both values must be positive; with either one at zero the low-speed check stays off.
    if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
    }
    if (req.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
        // Each redirect target is held to the same schemes. A breach comes back as
        // CURLE_UNSUPPORTED_PROTOCOL, which make_error reports as "redirect".
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }

    // Method and body.
    if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || !req.body.empty()) {
        // An empty POST, PUT or PATCH still goes through the body options, so it is sent as a
        // request with a zero-length body. An empty DELETE skips them and only has its method name
        // set.
        if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            // libcurl does not copy this buffer, so req.body must stay unchanged until the
            // transfer ends. The explicit size lets the body contain zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        }
        // Setting the body fields makes libcurl send a POST; this changes only the method name on
        // the wire.
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    bool has_content_type = false;
    // Values relayed from a client (Range) must not smuggle a header line or
    // a second request upstream.
    auto plain = [](std::string_view v) {
        return std::none_of(v.begin(), v.end(), [](char ch) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and wrongly fall below 0x20. Tab is allowed, while CR, LF, NUL and DEL are not.
            const auto u = static_cast<unsigned char>(ch);
            return (u < 0x20 && ch != '\t') || u == 0x7F;
        });
    };
    for (const auto& [name, value] : req.headers)
        if (!plain(name) || !plain(value)) return fail("builder error: invalid header value", "builder");
    for (const auto& [name, value] : req.headers) {
        if (iequals_ascii(name, "content-type")) has_content_type = true;
        // libcurl reads "Name:" with nothing after it as an order to drop the header, while
        // "Name;" sends it with an empty value.
        e.headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would add a form content type and an Expect header on its own.
    if (!has_content_type) e.headers.add("Content-Type:");
    e.headers.add("Expect:");
    // Set only after the last add, because the first append is what creates the list head.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, e.headers.list);

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // The progress callback runs only with this at 0, and cancelling an idle transfer depends on
    // it.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    return {};
}

// The outcome of a finished transfer.
Status conclude(CURLcode rc, const HttpRequest& req, Transfer& t, Easy& e, std::string* effective_url) {
    CURL* c = e.curl.get();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports 0 when no response arrived, and then the value seen by on_header is kept.
    if (status > 0) t.last_status = static_cast<int>(status);
    if (effective_url) {
        // The string belongs to the handle, so it is copied out before the handle is freed.
        char* eff = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
        if (eff) *effective_url = eff;
    }
    if (rc == CURLE_OK) return {};
    // A handler that returned false has what it wanted, so this counts as success. Cancelling and
    // the body cap also end in CURLE_WRITE_ERROR but do not set this flag, and go on to
    // make_error.
    if (rc == CURLE_WRITE_ERROR && t.stopped_by_caller) return {};
    return std::unexpected(make_error(rc, t, req.url, e.errbuf));
}

// Runs the transfer; the response head and body end up in `t`.
Status perform(const HttpRequest& req, Transfer& t, std::string* effective_url) {
    // Handle and header list are released on return; only t, which belongs to the caller, carries
    // results out.
    Easy e;
    if (auto st = prepare(req, t, e); !st) return st;
    return conclude(curl_easy_perform(e.curl.get()), req, t, e, effective_url);
}

Result<HttpResponse> response_of(const HttpRequest& req, Transfer& t, HttpResponse resp) {
    resp.status = t.last_status;
    // The headers move in before the decoding step, which looks up the content type in resp.
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    if (req.decode_text) resp.body = decode_body(std::move(resp.body), resp.header("content-type"));
    return resp;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Searches from the back so that the last of several equal names wins.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (iequals_ascii(it->first, name)) return it->second;
    return std::nullopt;
}

bool is_timeout(const Error& e) {
    return e.code == "timeout" || e.code == "connect_timeout" || e.code == "body_timeout";
}

bool is_body_error(const Error& e) {
    return e.code == "body" || e.code == "body_too_large" || e.code == "body_timeout";
}

Result<HttpResponse> http_request(const HttpRequest& req) {
    Transfer t;
    HttpResponse resp;
    if (auto st = perform(req, t, &resp.effective_url); !st) return std::unexpected(st.error());
    return response_of(req, t, std::move(resp));
}

Result<Json> response_json(const HttpResponse& resp) {
    auto v = parse_json(resp.body);
    if (!v) return fail("error decoding response body: " + v.error().message, "decode");
    return v;
}

Result<int> http_stream(const HttpRequest& req, const HttpStreamHandlers& handlers) {
    Transfer t;
    t.stream = &handlers;
    // A stop by a handler is not an error here: the caller gets the status of the response it
    // broke off.
    if (auto st = perform(req, t, nullptr); !st) return std::unexpected(st.error());
    // A response without a body still has a head.
    if (!t.stopped_by_caller) deliver_head(t);
    return t.last_status;
}

// ---------------------------------------------------------------------------
// Many transfers on one thread

struct HttpMulti::Impl {
    // Lives on the heap behind a unique_ptr and must not move: libcurl holds pointers to its body,
    // transfer state and error buffer, and t.req points at req.
    struct Job {
        HttpRequest req;
        Done done;
        // Declared before the handle and so destroyed after it, since the handle's callbacks point
        // here.
        Transfer t;
        Easy e;
        HttpResponse resp;
    };

    CURLM* multi = nullptr;
    // Guards incoming and stopping. It is not held while done runs, so a callback may submit
    // another request without deadlock.
    std::mutex mutex;
    std::deque<std::unique_ptr<Job>> incoming;
    bool stopping = false;
    std::unordered_map<CURL*, std::unique_ptr<Job>> running;  // the thread's own
    std::jthread thread;

    // Runs on the multi's thread. A request that prepare rejects is answered right away and never
    // enters running.
    void add(std::unique_ptr<Job> job) {
        if (auto st = prepare(job->req, job->t, job->e); !st) {
            job->done(std::unexpected(st.error()));
            return;
        }
        // Taken before job is moved into the map, which uses it as the key.
        CURL* c = job->e.curl.get();
        curl_multi_add_handle(multi, c);
        running.emplace(c, std::move(job));
    }

    void finish(CURL* c, CURLcode rc) {
        // The extracted node owns the job until this function returns, so the references below
        // stay valid while done runs and the job is freed afterwards.
        auto node = running.extract(c);
        if (node.empty()) return;
        auto& job = *node.mapped();
        // A handle must leave the multi before it is cleaned up, which happens when the job is
        // destroyed. Its result data can still be read by conclude.
        curl_multi_remove_handle(multi, c);
        auto st = conclude(rc, job.req, job.t, job.e, &job.resp.effective_url);
        if (!st)
            job.done(std::unexpected(st.error()));
        else
            job.done(response_of(job.req, job.t, std::move(job.resp)));
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Job>> batch;
            {
                std::lock_guard lk(mutex);
                // Tested before the queue is taken, so jobs still waiting at shutdown are answered
                // with "cancelled" below and not started.
                if (stopping) break;
                batch.swap(incoming);
            }
            for (auto& job : batch) add(std::move(job));
            int still = 0;
            curl_multi_perform(multi, &still);
            int left = 0;
            // The message is no longer valid once finish removes the handle, so its handle and
            // result are passed by value.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
            // libcurl shortens the wait to its own next timeout.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Handles leave the multi while their jobs still exist; the map is cleared only after the
        // loop. A done that submits again is answered at once because stopping is set, so it
        // cannot alter the map during the walk.
        for (auto& [c, job] : running) {
            curl_multi_remove_handle(multi, c);
            job->done(fail("cancelled", "cancelled"));
        }
        running.clear();
        std::deque<std::unique_ptr<Job>> rest;
        {
            std::lock_guard lk(mutex);
            // Nothing can be queued after this, since submit checks stopping under the same mutex.
            rest.swap(incoming);
        }
        for (auto& job : rest) job->done(fail("cancelled", "cancelled"));
    }
};

HttpMulti::HttpMulti(std::string thread_name) : impl_(std::make_unique<Impl>()) {
    global_init();
    // Created before the thread, which uses it from its first pass. The thread borrows the raw
    // Impl pointer, which stays valid because the destructor joins before impl_ is released.
    impl_->multi = curl_multi_init();
    impl_->thread =
        spawn_named_thread(std::move(thread_name), [impl = impl_.get()](std::stop_token) { impl->run(); });
}

HttpMulti::~HttpMulti() {
    // The thread must be gone before the multi handle is freed, as its loop uses that handle
    // without a lock.
    stop();
    curl_multi_cleanup(impl_->multi);
}

void HttpMulti::submit(HttpRequest req, Done done) {
    auto job = std::make_unique<Impl::Job>();
    job->req = std::move(req);
    job->done = std::move(done);
    {
        std::lock_guard lk(impl_->mutex);
        if (!impl_->stopping) {
            impl_->incoming.push_back(std::move(job));
            job = nullptr;
        }
    }
    // Still holding the job means the multi was stopped. done runs after the lock is released.
    if (job) {
        job->done(fail("cancelled", "cancelled"));
        return;
    }
    // Ends the thread's wait of up to a second. A wakeup sent just before the thread starts to
    // wait is not lost: the next poll returns at once.
    curl_multi_wakeup(impl_->multi);
}

// A second call finds the thread already joined and returns. It must not be called from a done
// callback, because the thread would then try to join itself.
void HttpMulti::stop() noexcept {
    {
        std::lock_guard lk(impl_->mutex);
        impl_->stopping = true;
    }
    curl_multi_wakeup(impl_->multi);
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string redact_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        // Not an absolute URL: keep the path only.
        return std::string(url.substr(0, url.find_first_of("?#")));
    }
    std::string out(url.substr(0, scheme_end + 3));
    std::string_view rest = url.substr(scheme_end + 3);
    auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    // Cuts at the last "@", so a password that contains one is removed whole. After the scheme,
    // user:p@w@host:8080/a?k=v becomes host:8080/a.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out += authority;
    // With "?" or "#" directly after the host there is no path, and the result ends with the host.
    if (auth_end != std::string_view::npos && rest[auth_end] == '/') {
        std::string_view path = rest.substr(auth_end);
        out += redact_stream_tokens(path.substr(0, path.find_first_of("?#")));
    }
    return out;
}

std::string address_text(const sockaddr& address) {
    // Sized for the longest IPv6 text, which also covers IPv4. The port is not part of the result.
    char buf[INET6_ADDRSTRLEN] = {};
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf)) return buf;
    } else if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf)) return buf;
    }
    return {};
}

}  // namespace velmora::core
