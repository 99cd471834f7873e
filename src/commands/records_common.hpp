#pragma once
// Shared pieces of the record readers and writers.
//
// Readers use core::RecordReader opened with the record's description
// ("struct ScanSource"): an object (any member order, unknown members
// skipped, null optional = absent) or an array of the fields in declaration
// order. A declared member given twice is refused (the parser notes the
// repetition); unknown members may repeat.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::commands {

// Reads a record's members in declaration order with a streaming reader's
// precedence: in the keyed form a bad value is reported before a missing
// required member; in the array form the elements are read in order, so a bad
// element is reported before the array's length. Errors use RecordReader's
// texts.
//   auto d = FieldDecoder::open(v, "struct ScanSource", 3, 2);
//   d->required("id", out.id); d->required("path", out.path);
//   d->optional("scan_path", out.scan_path);
//   if (auto ok = d->finish(); !ok) return std::unexpected(ok.error());
class FieldDecoder {
  public:
    // An array may leave out the fields from index min_array_len on.
    static core::Result<FieldDecoder> open(const core::Json& v, std::string_view record_name,
                                           std::size_t field_count,
                                           std::size_t min_array_len = static_cast<std::size_t>(-1)) {
        if (!v.is_object() && !v.is_array())
            return core::fail("invalid type: " + core::describe_json(v) + ", expected " +
                              std::string(record_name));
        return FieldDecoder(v, record_name, field_count, std::min(min_array_len, field_count));
    }

    template <class T>
    void required(std::string_view key, T& out) {
        const core::Json* m = next(key);
        if (!m) {
            if (!v_->is_array() && !missing_)
                missing_ = core::Error("missing field `" + std::string(key) + "`");
            return;
        }
        decode(*m, out);
    }
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) {
        const core::Json* m = next(key);
        if (!m || m->is_null()) {
            out.reset();
            return;
        }
        T value{};
        if (decode(*m, value)) out = std::move(value);
    }

    core::Status finish() const {
        if (error_) return std::unexpected(*error_);
        if (missing_) return std::unexpected(*missing_);
        if (v_->is_array() && v_->size() > count_)
            return core::fail("invalid length " + std::to_string(v_->size()) +
                              ", expected fewer elements in array");
        return {};
    }

  private:
    FieldDecoder(const core::Json& v, std::string_view name, std::size_t count, std::size_t min_len)
        : v_(&v), name_(name), count_(count), min_len_(min_len) {}

    // The member for the next declared field; nullptr when absent or when an
    // earlier error already ends the read.
    const core::Json* next(std::string_view key) {
        std::size_t index = index_++;
        if (error_) return nullptr;
        if (v_->is_object()) {
            if (auto dup = core::duplicate_member_error(*v_, key)) {
                error_ = core::Error(std::move(*dup));
                return nullptr;
            }
            auto it = v_->find(key);
            if (it == v_->end()) return nullptr;
            key_ = key;
            return &*it;
        }
        if (index < v_->size()) {
            key_ = key;
            return &(*v_)[index];
        }
        if (index < min_len_)
            error_ =
                core::Error("invalid length " + std::to_string(v_->size()) + ", expected " + name_ +
                            " with " + std::to_string(count_) + (count_ == 1 ? " element" : " elements"));
        return nullptr;
    }
    template <class T>
    bool decode(const core::Json& m, T& out) {
        auto r = core::decode_json<T>(m);
        if (!r) {
            error_ = core::RecordReader::member_error(key_, r.error());
            return false;
        }
        out = std::move(*r);
        return true;
    }

    const core::Json* v_;
    std::string name_;
    std::size_t count_;
    std::size_t min_len_;
    std::size_t index_ = 0;
    std::string_view key_;  // the member being decoded
    std::optional<core::Error> error_;
    std::optional<core::Error> missing_;
};

// Record reader from text: parses, then reads.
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
