/*
 * Maps an HTTP status number to its reason phrase with a single switch that keeps no state and
 * allocates nothing. The returned views point at string literals, so a caller may hold them for
 * the whole run without copying.
 */
#include "proxy/http_reason.hpp"

namespace velmora::proxy {

std::string_view http_reason_phrase(int s) noexcept {
    switch (s) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        // A number without a case above, such as 418, gives an empty view instead of an error, so
        // a status line built from it has no text after the number.
        default:
            return "";
    }
}

}  // namespace velmora::proxy
