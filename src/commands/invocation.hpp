#pragma once
// One call of a front-end command as the shell delivers it: the command name,
// its payload, who called (window label and the top frame's origin) and the
// channel through which it is answered exactly once.
#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace velmora::commands {

// The page's answer: a JSON result, or an error text. Held as OrderedJson so
// that records keep their declared key order on the way to the page (a
// sorted Json converts keeping its byte order).
struct Answer {
    bool ok = true;
    core::OrderedJson value;  // the result when ok, else the error text as a JSON string
    static Answer result(core::OrderedJson v) { return Answer{true, std::move(v)}; }
    template <class J>
    requires std::same_as<std::remove_cvref_t<J>, core::Json>
    static Answer result(J&& v) { return Answer{true, core::OrderedJson(std::forward<J>(v))}; }
    static Answer error(std::string text) { return Answer{false, core::OrderedJson(std::move(text))}; }
    // The compact JSON text of the value, as the page receives it.
    std::string text() const { return core::dump_compact(value); }
};

// Answers at most once; later calls are ignored. Copies share the once-flag.
class AnswerChannel {
  public:
    AnswerChannel() = default;
    explicit AnswerChannel(std::function<void(Answer)> deliver)
        : state_(std::make_shared<State>(std::move(deliver))) {}
    bool answer(Answer a) const {
        if (!state_) return false;
        bool expected = false;
        if (!state_->done.compare_exchange_strong(expected, true)) return false;
        if (state_->deliver) state_->deliver(std::move(a));
        return true;
    }
    bool answered() const { return state_ && state_->done.load(); }

  private:
    struct State {
        explicit State(std::function<void(Answer)> d) : deliver(std::move(d)) {}
        std::function<void(Answer)> deliver;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

struct CommandInvocation {
    std::string name;
    // A JSON object, or opaque bytes when the call carried a raw body.
    std::variant<core::Json, std::vector<unsigned char>> payload = core::Json::object();
    std::string window_label = "main";
    std::string origin;  // the calling top frame's origin, e.g. "velmora://localhost"
    AnswerChannel answer;
};

}  // namespace velmora::commands
