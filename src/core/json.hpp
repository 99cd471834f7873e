#pragma once
// JSON helpers shared by every record.
//
// Writers: records with a declared key order are built as OrderedJson and
// keep that order; values built as Json leave with keys in byte order.
// Floats: shortest round-trip text with a fraction or exponent, non-finite as
// null; dump_compact / dump_pretty apply that form everywhere (see
// format_double for the exact form).
//
// Readers (RecordReader): any member order, unknown members skipped (also
// when given twice), a declared member given twice or a required member
// missing refused, null optional = absent, and the array form (values in
// declared order) accepted. A member value of the wrong type is refused with
// the decode error followed by " for member `<key>`".
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace velmora::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text. A member given twice keeps its last value, and the object
// remembers the repetition for the readers (duplicate_member_error); the
// house writer leaves that note out. Every parse error ends with
// " at line <l> column <c>"; syntax errors use the reader's words ("EOF while
// parsing a value", "expected value", "trailing characters", "key must be a
// string", ...). Integers without fraction or exponent that fit 64 bits stay
// integers; larger ones, and "-0", read as floats.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// "duplicate field `<key>` at line <l> column <c>" when the parsed object
// `obj` had `key` more than once; nullopt otherwise.
std::optional<std::string> duplicate_member_error(const Json& obj, std::string_view key);
// True for the parser's note of repeated members: loops over a parsed
// object's members skip it.
bool is_parse_note(std::string_view key) noexcept;

// Shortest round-trip form with a fraction or exponent; "null" when not finite.
// With the shortest digits d1..dn and the value 0.d1..dn x 10^k:
//   0 < k <= 16      plain decimal, ".0" added when there is no fraction:
//                    1.0, 44100.0, 123.25, 1e15 -> "1000000000000000.0"
//   -5 < k <= 0      leading zeros: 0.1, 0.0001
//   otherwise        exponent "e", a sign only when negative, no padding:
//                    1e-7, 1.5e300, 1e16, -2.5e-9
// Zero is "0.0" (negative zero "-0.0").
std::string format_double(double v);

// Compact text (to the page) and two-space indented text (state files).
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);
// The same compact text appended to `out`: a text as a JSON string, a value.
// For answers written piece by piece that must read as dump_compact would.
void append_json_string(std::string& out, std::string_view text);
void append_json_compact(std::string& out, const Json& v);

// The value found, as reader errors name it: `string "abc"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json(const Json& v);

// Typed decoding of one value. Error texts (the JSON reader's wording):
//   "invalid type: <found>, expected <what>"   (<found> from describe_json;
//        <what>: "a string", "a boolean", "f64", "u32", "a sequence", ...)
//   "invalid value: integer `<n>`, expected <type>"   (out of range)
//   "invalid type: floating point `<x>`, expected <type>" (fraction for an integer)
template <class T>
struct JsonDecode;  // specialised below and by records (static Result<T> decode(const Json&))

Result<std::string> decode_string(const Json& v);
Result<bool> decode_bool(const Json& v);
Result<double> decode_double(const Json& v);
Result<std::int64_t> decode_signed(const Json& v, std::int64_t min, std::int64_t max,
                                   std::string_view type_name);
Result<std::uint64_t> decode_unsigned(const Json& v, std::uint64_t max, std::string_view type_name);

template <>
struct JsonDecode<std::string> {
    static Result<std::string> decode(const Json& v) { return decode_string(v); }
};
template <>
struct JsonDecode<bool> {
    static Result<bool> decode(const Json& v) { return decode_bool(v); }
};
template <>
struct JsonDecode<double> {
    static Result<double> decode(const Json& v) { return decode_double(v); }
};
template <>
struct JsonDecode<Json> {
    static Result<Json> decode(const Json& v) { return v; }
};

namespace detail {
template <class T>
constexpr std::string_view int_type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct JsonDecode<T> {
    static Result<T> decode(const Json& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = decode_unsigned(v, std::numeric_limits<T>::max(), detail::int_type_name<T>());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        } else {
            auto r = decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::int_type_name<T>());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        }
    }
};

template <class T>
struct JsonDecode<std::vector<T>> {
    static Result<std::vector<T>> decode(const Json& v) {
        if (!v.is_array()) return fail("invalid type: " + describe_json(v) + ", expected a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = JsonDecode<T>::decode(e);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <class T>
struct JsonDecode<std::optional<T>> {
    static Result<std::optional<T>> decode(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = JsonDecode<T>::decode(v);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
Result<T> decode_json(const Json& v) {
    return JsonDecode<T>::decode(v);
}

// Reads one record from an object or from the array form.
//   auto rr = RecordReader::open(v, {"id", "name", "port"});
//   auto id = rr->required<std::string>("id");
//   auto port = rr->optional<std::uint16_t>("port");
// Errors: "missing field `<key>`", "duplicate field `<key>` at line <l>
// column <c>" (array form:
// "invalid length <n>, expected <declared count>" when required values are
// missing), the element's decode error otherwise.
// The value must outlive the reader (it keeps a pointer to it).
class RecordReader {
  public:
    static Result<RecordReader> open(const Json& v, std::initializer_list<std::string_view> fields);
    static Result<RecordReader> open(const Json& v, std::span<const std::string_view> fields);
    // Named record (record_name such as "struct ScanSource"): another kind of
    // value is refused with "invalid type: <found>, expected <record_name>";
    // an array shorter than min_array_len (default: every field) with
    // "invalid length <n>, expected <record_name> with <count> elements"; an
    // array longer than the field list with
    // "invalid length <n>, expected fewer elements in array".
    static Result<RecordReader> open(const Json& v, std::string_view record_name,
                                     std::initializer_list<std::string_view> fields,
                                     std::size_t min_array_len = static_cast<std::size_t>(-1));
    static Result<RecordReader> open(const Json& v, std::string_view record_name,
                                     std::span<const std::string_view> fields,
                                     std::size_t min_array_len = static_cast<std::size_t>(-1));
    // True when the record came in the array form.
    bool positional() const noexcept { return value_->is_array(); }
    // The error for a required member that is not there.
    Error missing(std::string_view key) const;

    // nullptr when the member is absent (or beyond the array's end).
    const Json* find(std::string_view key) const;

    template <class T>
    Result<T> required(std::string_view key) const {
        const Json* m = find(key);
        if (!m) return std::unexpected(missing(key));
        auto r = JsonDecode<T>::decode(*m);
        if (!r) return std::unexpected(member_error(key, std::move(r.error())));
        return r;
    }
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const Json* m = find(key);
        if (!m || m->is_null()) return std::optional<T>{};
        auto r = JsonDecode<T>::decode(*m);
        if (!r) return std::unexpected(member_error(key, std::move(r.error())));
        return std::optional<T>(std::move(*r));
    }
    // `inner` (a member's decode error) naming the member, unless a nested
    // reader already named one.
    static Error member_error(std::string_view key, Error inner);
    template <class T>
    Result<T> value_or(std::string_view key, T fallback) const {
        auto r = optional<T>(key);
        if (!r) return std::unexpected(r.error());
        return r->has_value() ? std::move(**r) : std::move(fallback);
    }

  private:
    RecordReader(const Json* v, std::vector<std::string_view> f, std::string name = {})
        : value_(v), fields_(std::move(f)), record_name_(std::move(name)) {}
    const Json* value_;
    std::vector<std::string_view> fields_;
    std::string record_name_;
};

// Sets key to value, or leaves it out when the optional is empty.
template <class J, class T>
void put_optional(J& obj, const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
}
// Sets key to value, or null when empty.
template <class J, class T>
void put_nullable(J& obj, const char* key, const std::optional<T>& v) {
    if (v)
        obj[key] = *v;
    else
        obj[key] = nullptr;
}

}  // namespace velmora::core
