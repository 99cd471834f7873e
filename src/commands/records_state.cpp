#include "commands/records_state.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

namespace velmora::commands {

namespace {

// Where a streaming reader meets a problem in a text the parser accepted:
// a wrong scalar after reading it, a wrong list or object before its opening
// bracket, a missing member or short array at the closing bracket, and an
// array with too many elements at the first extra one. Columns count
// characters, as the parser's do.
struct Position {
    std::size_t line = 1, col = 0;
};
struct ValueSpan {
    Position before;  // the last character before the value
    Position first;   // the value's first character
    Position end;     // the value's last character
    bool container = false;
    std::vector<ValueSpan> elements;  // of a list value
};
struct TopLevelScan {
    std::vector<std::pair<std::string, ValueSpan>> members;  // key ("" in the array form)
    Position close;
};

class Scanner {
  public:
    explicit Scanner(std::string_view t) : t_(t) {}

    TopLevelScan scan() {
        TopLevelScan out;
        skip_ws();
        if (i_ >= t_.size()) return out;
        char open = t_[i_];
        if (open != '{' && open != '[') {
            skip_value(nullptr);
            out.close = pos_;
            return out;
        }
        take();
        while (true) {
            skip_ws();
            if (i_ >= t_.size()) break;
            if (t_[i_] == '}' || t_[i_] == ']') {
                take();
                break;
            }
            if (t_[i_] == ',') {
                take();
                continue;
            }
            std::string key;
            if (open == '{') {
                key = read_string();
                skip_ws();
                take();  // ':'
                skip_ws();
            }
            ValueSpan span;
            span.before = pos_;
            skip_value(&span);
            out.members.emplace_back(std::move(key), std::move(span));
        }
        out.close = pos_;
        return out;
    }

  private:
    std::string_view t_;
    std::size_t i_ = 0;
    Position pos_;

    void take() {
        unsigned char c = static_cast<unsigned char>(t_[i_++]);
        if (c == '\n') {
            ++pos_.line;
            pos_.col = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++pos_.col;
        }
    }
    void skip_ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
            take();
    }
    std::string read_string() {
        std::size_t start = i_;
        take();  // opening quote
        while (i_ < t_.size() && t_[i_] != '"') {
            if (t_[i_] == '\\') take();
            if (i_ < t_.size()) take();
        }
        if (i_ < t_.size()) take();
        auto decoded = core::parse_json(t_.substr(start, i_ - start));
        return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
    }
    // Skips one value; with `span`, records where it lies (and, for a list,
    // where each element lies).
    void skip_value(ValueSpan* span) {
        if (i_ >= t_.size()) return;
        char c = t_[i_];
        if (span) {
            Position at_first = pos_;
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++at_first.col;
            span->first = at_first;
        }
        if (c == '"') {
            read_string();
        } else if (c == '{' || c == '[') {
            if (span) span->container = true;
            take();
            while (true) {
                skip_ws();
                if (i_ >= t_.size()) break;
                char d = t_[i_];
                if (d == '}' || d == ']') {
                    take();
                    break;
                }
                if (d == ',' || d == ':') {
                    take();
                    continue;
                }
                if (span && c == '[') {
                    ValueSpan element;
                    element.before = pos_;
                    skip_value(&element);
                    span->elements.push_back(std::move(element));
                } else {
                    skip_value(nullptr);
                }
            }
        } else {
            while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
                   t_[i_] != '\n' && t_[i_] != '\r' && t_[i_] != '\t' && t_[i_] != ':')
                take();
        }
        if (span) span->end = pos_;
    }
};

std::string at(Position p) {
    return fmt::format(" at line {} column {}", p.line, p.col);
}

// Where a bad value is noticed: after a scalar, before a list or object.
Position problem_at(const ValueSpan& s) {
    return s.container ? s.before : s.end;
}

// One field's type check, so that the first bad member in the text's order
// is the one reported, as a streaming reader would. A list field also names
// the check of its elements, so that the first bad element is placed.
struct FieldCheck {
    std::string_view key;
    core::Status (*check)(const core::Json&);
    core::Status (*element_check)(const core::Json&) = nullptr;
};

template <class T>
core::Status check_as(const core::Json& v) {
    auto r = core::decode_json<T>(v);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The error of one member's value with its position, or nothing when it is fine.
std::optional<std::string> check_member(const FieldCheck& field, const core::Json& value,
                                        const ValueSpan& span) {
    if (field.element_check && value.is_array()) {
        for (std::size_t i = 0; i < value.size() && i < span.elements.size(); ++i) {
            auto ok = field.element_check(value[i]);
            if (!ok) return ok.error().text() + at(problem_at(span.elements[i]));
        }
    }
    auto ok = field.check(value);
    if (!ok) return ok.error().text() + at(problem_at(span));
    return std::nullopt;
}

template <class T>
core::Result<T> read_state_record(std::string_view text, std::span<const FieldCheck> fields) {
    auto v = core::parse_json(text);
    if (!v) return std::unexpected(v.error());
    TopLevelScan scan;
    if (v->is_array() && v->size() > fields.size()) {
        // The declared elements are read first; then the extra one is found
        // where the closing bracket should be.
        scan = Scanner(text).scan();
        for (std::size_t i = 0; i < fields.size() && i < scan.members.size(); ++i)
            if (auto e = check_member(fields[i], (*v)[i], scan.members[i].second)) return core::fail(*e);
        if (scan.members.size() > fields.size())
            return core::fail("trailing characters" + at(scan.members[fields.size()].second.first));
    }
    auto r = T::from_json(*v);
    if (r) return r;
    scan = Scanner(text).scan();
    if (v->is_object() || v->is_array()) {
        std::vector<std::string_view> seen;
        for (std::size_t i = 0; i < scan.members.size(); ++i) {
            const auto& [key, span] = scan.members[i];
            const FieldCheck* field = nullptr;
            const core::Json* value = nullptr;
            if (v->is_object()) {
                for (const auto& f : fields)
                    if (f.key == key) field = &f;
                if (field) {
                    // The second occurrence of a declared member is the problem.
                    if (std::find(seen.begin(), seen.end(), field->key) != seen.end())
                        if (auto dup = core::duplicate_member_error(*v, key)) return core::fail(*dup);
                    seen.push_back(field->key);
                    value = &(*v)[key];
                }
            } else if (i < fields.size() && i < v->size()) {
                field = &fields[i];
                value = &(*v)[i];
            }
            if (!field) continue;
            if (auto e = check_member(*field, *value, span)) return core::fail(*e);
        }
    }
    // A missing member, a short array or a value of the wrong kind: noticed
    // at the end of the record.
    return core::fail(r.error().text() + at(scan.close));
}

constexpr FieldCheck kAuthFields[] = {{"refresh_token", check_as<std::string>},
                                      {"user_id", check_as<std::string>},
                                      {"email", check_as<std::string>}};
constexpr FieldCheck kHandoffFields[] = {{"phase", check_as<std::string>},
                                         {"started_ms", check_as<std::uint64_t>},
                                         {"initiator_pid", check_as<std::uint32_t>},
                                         {"reason", check_as<std::string>}};
constexpr FieldCheck kMismatchFields[] = {{"mismatch_first_seen_ms", check_as<std::optional<std::int64_t>>},
                                          {"restarts_since_mismatch", check_as<std::uint32_t>},
                                          {"last_observed_boot_epoch_ms", check_as<std::uint64_t>}};
constexpr FieldCheck kActiveSourceFields[] = {
    {"active_paths", check_as<std::vector<std::string>>, check_as<std::string>}};

}  // namespace

core::OrderedJson AuthCredentials::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["refresh_token"] = refresh_token;
    j["user_id"] = user_id;
    j["email"] = email;
    return j;
}
std::string AuthCredentials::to_text() const {
    return core::dump_pretty(to_json());
}
core::Result<AuthCredentials> AuthCredentials::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct AuthCredentials", {"refresh_token", "user_id", "email"});
    if (!rr) return std::unexpected(rr.error());
    AuthCredentials out;
    VELMORA_TRY_ASSIGN(out.refresh_token, rr->required<std::string>("refresh_token"));
    VELMORA_TRY_ASSIGN(out.user_id, rr->required<std::string>("user_id"));
    VELMORA_TRY_ASSIGN(out.email, rr->required<std::string>("email"));
    return out;
}
core::Result<AuthCredentials> AuthCredentials::from_text(std::string_view text) {
    return read_state_record<AuthCredentials>(text, kAuthFields);
}

core::OrderedJson HandoffRecord::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["phase"] = phase;
    j["started_ms"] = started_ms;
    j["initiator_pid"] = initiator_pid;
    j["reason"] = reason;
    return j;
}
std::string HandoffRecord::to_text() const {
    return core::dump_compact(to_json());
}
core::Result<HandoffRecord> HandoffRecord::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct HandoffRecord",
                                       {"phase", "started_ms", "initiator_pid", "reason"});
    if (!rr) return std::unexpected(rr.error());
    HandoffRecord out;
    VELMORA_TRY_ASSIGN(out.phase, rr->required<std::string>("phase"));
    VELMORA_TRY_ASSIGN(out.started_ms, rr->required<std::uint64_t>("started_ms"));
    VELMORA_TRY_ASSIGN(out.initiator_pid, rr->required<std::uint32_t>("initiator_pid"));
    VELMORA_TRY_ASSIGN(out.reason, rr->required<std::string>("reason"));
    return out;
}
core::Result<HandoffRecord> HandoffRecord::from_text(std::string_view text) {
    return read_state_record<HandoffRecord>(text, kHandoffFields);
}

core::OrderedJson MismatchPersistState::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    core::put_nullable(j, "mismatch_first_seen_ms", mismatch_first_seen_ms);
    j["restarts_since_mismatch"] = restarts_since_mismatch;
    j["last_observed_boot_epoch_ms"] = last_observed_boot_epoch_ms;
    return j;
}
std::string MismatchPersistState::to_text() const {
    return core::dump_pretty(to_json());
}
core::Result<MismatchPersistState> MismatchPersistState::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(
        v, "struct MismatchPersistState",
        {"mismatch_first_seen_ms", "restarts_since_mismatch", "last_observed_boot_epoch_ms"});
    if (!rr) return std::unexpected(rr.error());
    MismatchPersistState out;
    VELMORA_TRY_ASSIGN(out.mismatch_first_seen_ms, rr->optional<std::int64_t>("mismatch_first_seen_ms"));
    VELMORA_TRY_ASSIGN(out.restarts_since_mismatch, rr->required<std::uint32_t>("restarts_since_mismatch"));
    VELMORA_TRY_ASSIGN(out.last_observed_boot_epoch_ms,
                       rr->required<std::uint64_t>("last_observed_boot_epoch_ms"));
    return out;
}
core::Result<MismatchPersistState> MismatchPersistState::from_text(std::string_view text) {
    return read_state_record<MismatchPersistState>(text, kMismatchFields);
}

core::OrderedJson ActiveSourceState::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["active_paths"] = active_paths;
    return j;
}
std::string ActiveSourceState::to_text() const {
    return core::dump_pretty(to_json());
}
core::Result<ActiveSourceState> ActiveSourceState::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct ActiveSourceState", {"active_paths"});
    if (!rr) return std::unexpected(rr.error());
    ActiveSourceState out;
    VELMORA_TRY_ASSIGN(out.active_paths, rr->required<std::vector<std::string>>("active_paths"));
    return out;
}
core::Result<ActiveSourceState> ActiveSourceState::from_text(std::string_view text) {
    return read_state_record<ActiveSourceState>(text, kActiveSourceFields);
}

}  // namespace velmora::commands
