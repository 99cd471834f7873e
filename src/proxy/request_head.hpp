#pragma once
// The request head as the local server reads it: where it ends, whether the
// bytes read so far hold the whole request, and whether the head is well
// formed (request line and header lines), checked before anything routes it.
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora::proxy {

// Calls `take` with each piece of `text` between `sep` bytes (an empty
// text is one empty piece), the separators left out.
template <class Take>
void for_each_piece(std::string_view text, char sep, Take take) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto at = text.find(sep, pos);
        take(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        pos = at == std::string_view::npos ? text.size() + 1 : at + 1;
    }
}

// Where the head ends and the body begins: after CR LF CR LF, or after a
// bare LF LF (clients that end lines with LF alone).
struct HeadEnd {
    std::size_t head_size, body_start;
};
// nullopt while the head is still incomplete.
std::optional<HeadEnd> find_head_end(std::string_view buf) noexcept;

// Whether reading more could change the answer to `buf`: false while the
// head, or the body its Content-Length announces, is still to come. A head
// that will be refused (a malformed length, a transfer coding, a body that
// cannot fit `capacity` bytes with the head, a bare LF before the CR LF
// that would end it) is complete at once.
bool request_complete(std::string_view buf, std::size_t capacity) noexcept;

// Whether the head in `buf` and the body its Content-Length announces fit
// in `capacity` bytes (true while the head is incomplete).
bool body_fits(std::string_view buf, std::size_t capacity) noexcept;

// Whether the head that `request` starts with is "METHOD SP target SP
// HTTP/d.d" followed by "name:value" lines: the method and field names
// tokens, the target without spaces or controls, no control bytes in values
// (tabs aside; a bare CR is one, right before the end too), no folded lines, and one
// body length: Content-Length values of digits alone that all agree, and no
// Transfer-Encoding (no route takes a coded body). False without a head end.
bool head_well_formed(std::string_view request) noexcept;

}  // namespace velmora::proxy
