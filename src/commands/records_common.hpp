#pragma once
// Shared pieces of the record readers and writers.
//
// Readers use core::RecordReader opened with the record's description
// ("struct ScanSource"): an object (any member order, unknown members
// skipped, null optional = absent) or an array of the fields in declaration
// order. Duplicate members are refused where the text is parsed
// (parse_json), so readers of files go through record_from_text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::commands {

// Record reader from text: parses (duplicates refused), then reads.
template <class T>
core::Result<T> record_from_text(std::string_view text) {
    auto v = core::parse_json(text);
    if (!v) return std::unexpected(v.error());
    return T::from_json(*v);
}

}  // namespace velmora::commands

// Lets decode_json<T>, RecordReader and list decoding read a record type
// that has `static Result<T> from_json(const Json&)`. Use at global scope.
#define VELMORA_RECORD_DECODE(T)                                                                         \
    template <>                                                                                          \
    struct velmora::core::JsonDecode<T> {                                                                \
        static velmora::core::Result<T> decode(const velmora::core::Json& v) { return T::from_json(v); } \
    };

// Assigns the value of a Result expression or returns its error.
#define VELMORA_TRY_ASSIGN(target, expr)             \
    do {                                             \
        auto _r = (expr);                            \
        if (!_r) return std::unexpected(_r.error()); \
        target = std::move(*_r);                     \
    } while (0)
