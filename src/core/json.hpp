#pragma once
// JSON helpers shared by every record.
//
// Writers: records with a declared key order are built as OrderedJson and
// keep that order; values built as Json leave with keys in byte order.
// Floats: shortest round-trip text with a fraction or exponent (1.0, 44100.0,
// 1e-07 style per format_double), non-finite as null; dump_compact /
// dump_pretty apply that form everywhere.
//
// Readers (RecordReader): any member order, unknown members skipped, a member
// given twice or a required member missing refused, null optional = absent,
// and the array form (values in declared order) accepted.
#include <cstdint>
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

// Parses text; a duplicate member in any object is refused with
// "duplicate field `<key>`". Syntax errors carry the parser's message.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// Shortest round-trip form with a fraction or exponent; "null" when not finite.
std::string format_double(double v);

// Compact text (to the page) and two-space indented text (state files).
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);

// JSON type names as used in reader errors ("a string", "an integer", ...).
std::string describe_json(const Json& v);

// Typed decoding of one value. Error texts (the JSON reader's wording):
//   "invalid type: <found>, expected <what>"
//   "invalid value: integer `<n>`, expected <type>"   (out of range)
//   "invalid type: floating point `<x>`, expected <type>" (fraction for an integer)
template <class T>
struct JsonDecode;  // specialised below and by records (static Result<T> decode(const Json&))

Result<std::string> decode_string(const Json& v);
Result<bool> decode_bool(const Json& v);
Result<double> decode_double(const Json& v);
Result<std::int64_t> decode_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view type_name);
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
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonDecode<T> {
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
// Errors: "missing field `<key>`", "duplicate field `<key>`" (array form:
// "invalid length <n>, expected <declared count>" when required values are
// missing), the element's decode error otherwise.
class RecordReader {
public:
    static Result<RecordReader> open(const Json& v, std::initializer_list<std::string_view> fields);
    static Result<RecordReader> open(const Json& v, std::span<const std::string_view> fields);

    // nullptr when the member is absent (or beyond the array's end).
    const Json* find(std::string_view key) const;

    template <class T>
    Result<T> required(std::string_view key) const {
        const Json* m = find(key);
        if (!m) return fail("missing field `" + std::string(key) + "`");
        return JsonDecode<T>::decode(*m);
    }
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const Json* m = find(key);
        if (!m || m->is_null()) return std::optional<T>{};
        auto r = JsonDecode<T>::decode(*m);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
    template <class T>
    Result<T> value_or(std::string_view key, T fallback) const {
        auto r = optional<T>(key);
        if (!r) return std::unexpected(r.error());
        return r->has_value() ? std::move(**r) : std::move(fallback);
    }

private:
    RecordReader(const Json* v, std::vector<std::string_view> f) : value_(v), fields_(std::move(f)) {}
    const Json* value_;
    std::vector<std::string_view> fields_;
};

// Sets key to value, or leaves it out when the optional is empty.
template <class J, class T>
void put_optional(J& obj, const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
}
// Sets key to value, or null when empty.
template <class J, class T>
void put_nullable(J& obj, const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
    else obj[key] = nullptr;
}

}  // namespace velmora::core
