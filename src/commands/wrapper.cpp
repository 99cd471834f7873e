/*
 * Takes one page call from name lookup to answer. dispatch_invocation finds the spec and the bound
 * body, then picks one of three routes: inline for a sync command, the call pool for a plain body,
 * a coroutine on the runtime's io context otherwise. The routes share prepare, which checks the
 * managed states and then decodes the arguments, and they report through answer_result or
 * answer_panic. Errors travel as core::Result values until they become answers, and exceptions
 * from a body are caught inside its own route.
 */
#include "commands/wrapper.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/elastic_pool.hpp"
#include "core/panic_hook.hpp"
#include "core/runtime.hpp"

namespace velmora::commands {

namespace {

template <class T>
core::Result<ArgValue> as_value(core::Result<T> r) {
    if (!r) return std::unexpected(r.error());
    return ArgValue(std::move(*r));
}

// Widens a decoded integer to the one signed or unsigned type that ArgValue holds. A U8 of 200 is
// read as std::uint8_t and kept as std::uint64_t 200; CallArgs::opt casts it back, which loses
// nothing when the body asks for the declared type.
template <class T>
core::Result<ArgValue> as_wide(core::Result<T> r) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_unsigned_v<T>)
        return ArgValue(static_cast<std::uint64_t>(*r));
    else
        return ArgValue(static_cast<std::int64_t>(*r));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

// The parameter name of each context value, as named in the state-not-managed text.
core::Status check_context(const CommandSpec& spec, AppHandle& app) {
    // A command that does not declare the flag passes at once. With context 6 (2 | 4) both states
    // are looked up; state<void> serves here only as a presence test.
    auto need = [&](std::uint8_t flag, std::string_view state, std::string_view field) -> core::Status {
        if (!(spec.context & flag) || app.state<void>(state)) return {};
        return core::fail(
            fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before "
                        "using this command",
                        field, spec.name));
    };
    // The app state is tested first, so when both are missing the page hears of `state` alone.
    if (auto s = need(kContextState, kAppStateName, "state"); !s) return s;
    return need(kContextHealth, kSourceHealthName, "source_health");
}

void answer_result(CommandInvocation& inv, CommandResult result) {
    if (!result) {
        inv.answer.answer(Answer::error(result.error().text()));
        return;
    }
    inv.answer.answer(Answer::result(std::move(*result)));
}

// Rethrows to learn the exception's type: a std::exception adds its what() text, anything else
// yields the bare "panicked" message. Either way the exception is recorded before the page is
// answered.
void answer_panic(CommandInvocation& inv, const CommandSpec& spec, std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        core::record_caught_panic(std::current_exception());
        inv.answer.answer(Answer::error(fmt::format("command {} panicked: {}", spec.name, e.what())));
    } catch (...) {
        core::record_caught_panic(std::current_exception());
        inv.answer.answer(Answer::error(fmt::format("command {} panicked", spec.name)));
    }
}

// The checks every call passes before its body runs; answers when one fails.
std::optional<CallArgs> prepare(AppHandle& app, const CommandSpec& spec, CommandInvocation& inv) {
    // Context comes before arguments, so a call with both a missing state and a bad argument is
    // told only about the state. A nullopt return means the answer has been given and the caller
    // must just leave.
    if (auto ctx = check_context(spec, app); !ctx) {
        inv.answer.answer(Answer::error(ctx.error().text()));
        return std::nullopt;
    }
    auto args = decode_args(spec, inv);
    if (!args) {
        inv.answer.answer(Answer::error(args.error().text()));
        return std::nullopt;
    }
    return std::move(*args);
}

// Runs a plain body on the current thread, for sync commands and pool tasks alike. The try block
// covers preparation too, so an exception while decoding, or a std::logic_error from CallArgs
// inside the body, becomes a panic answer.
void run_sync(core::Runtime& runtime, AppHandle& app, const CommandSpec& spec, const CommandBody& body,
              CommandInvocation& inv) {
    try {
        auto args = prepare(app, spec, inv);
        if (!args) return;
        // Only the label and origin are moved out; inv.answer stays in place for the reply below.
        CallContext context(app, runtime, spec.name, std::move(inv.window_label), std::move(inv.origin));
        answer_result(inv, body(*args, context));
    } catch (...) {
        answer_panic(inv, spec, std::current_exception());
    }
}

// The shared pointers are taken by value so that the coroutine frame keeps the body and the
// invocation alive across suspensions. args and context are locals of the same frame, which gives
// the body the lifetime CoroutineBody promises. runtime, app and spec are plain references and
// must outlive the frame.
boost::asio::awaitable<void> run_coroutine(core::Runtime& runtime, AppHandle& app, const CommandSpec& spec,
                                           std::shared_ptr<const BoundBody> body,
                                           std::shared_ptr<CommandInvocation> inv) {
    std::exception_ptr failure;
    try {
        auto args = prepare(app, spec, *inv);
        if (!args) co_return;
        CallContext context(app, runtime, spec.name, std::move(inv->window_label), std::move(inv->origin));
        answer_result(*inv, co_await body->coroutine(*args, context));
    } catch (...) {
        failure = std::current_exception();
    }
    // Null after a normal finish; a call refused by prepare has already left through co_return.
    if (failure) answer_panic(*inv, spec, failure);
}

}  // namespace

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// Integers are read at their declared width and widened afterwards, so a U8 argument is judged by
// the std::uint8_t reader and not by a 64-bit one.
core::Result<ArgValue> decode_arg_value(ArgType type, const core::Json& v) {
    switch (type) {
        case ArgType::String:
            return as_value(core::decode_json<std::string>(v));
        case ArgType::Bool:
            return as_value(core::decode_json<bool>(v));
        case ArgType::U8:
            return as_wide(core::decode_json<std::uint8_t>(v));
        case ArgType::U16:
            return as_wide(core::decode_json<std::uint16_t>(v));
        case ArgType::U32:
            return as_wide(core::decode_json<std::uint32_t>(v));
        case ArgType::U64:
            return as_wide(core::decode_json<std::uint64_t>(v));
        case ArgType::I32:
            return as_wide(core::decode_json<std::int32_t>(v));
        case ArgType::I64:
            return as_wide(core::decode_json<std::int64_t>(v));
        case ArgType::Double:
            return as_value(core::decode_json<double>(v));
        case ArgType::Json:
            // Taken without decoding, so a null given for a required JSON argument is accepted as
            // a value.
            return ArgValue(v);
        case ArgType::StringList:
            return as_value(core::decode_json<std::vector<std::string>>(v));
        case ArgType::MultizoneRendererList:
            return as_value(core::decode_json<std::vector<MultizoneRenderer>>(v));
        case ArgType::ScanSourceList:
            return as_value(core::decode_json<std::vector<ScanSource>>(v));
        case ArgType::LocalLibraryAddSourcesInput:
            return as_value(LocalLibraryAddSourcesInput::from_json(v));
        case ArgType::LocalLibrarySourceMutation:
            return as_value(LocalLibrarySourceMutation::from_json(v));
        case ArgType::LocalLibrarySearchParams:
            return as_value(LocalLibrarySearchParams::from_json(v));
        case ArgType::LocalLibraryListParams:
            return as_value(LocalLibraryListParams::from_json(v));
    }
    // Every enumerator returns above; this is reached only by a value outside ArgType.
    return core::fail("unknown argument type");
}

core::Result<CallArgs> decode_args(const CommandSpec& spec, const CommandInvocation& inv) {
    CallArgs out;
    // Null when the call carried bytes. That becomes an error only once a declared argument is
    // reached, so a command without arguments accepts a bytes payload.
    const auto* payload = std::get_if<core::Json>(&inv.payload);
    for (const ArgSpec& arg : spec.args) {
        if (!payload) {
            return core::fail(invalid_args(
                arg.key, spec.name,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            spec.name, arg.key)));
        }
        // Stays null when the key is absent and also when the payload is JSON but not an object,
        // so an array payload reads as if the key were missing.
        const core::Json* v = nullptr;
        if (payload->is_object()) {
            // An argument given twice is ambiguous: refused rather than guessed at.
            if (auto dup = core::duplicate_member_error(*payload, arg.key))
                return core::fail(invalid_args(arg.key, spec.name, *dup));
            auto it = payload->find(arg.key);
            if (it != payload->end()) v = &*it;
        }
        // A null for a required argument does not count as missing; it goes on to the decoder of
        // its type.
        if (!v || (arg.optional && v->is_null())) {
            if (!arg.optional) {
                return core::fail(
                    invalid_args(arg.key, spec.name,
                                 fmt::format("command {} missing required key {}", spec.name, arg.key)));
            }
            // The empty entry is needed: without it CallArgs::find would throw for a declared key,
            // where opt should return nullopt.
            out.set(arg.key, std::monostate{});
            continue;
        }
        auto decoded = decode_arg_value(arg.type, *v);
        if (!decoded) return core::fail(invalid_args(arg.key, spec.name, decoded.error().text()));
        out.set(arg.key, std::move(*decoded));
    }
    return out;
}

bool dispatch_invocation(const CommandBindings& bindings, core::Runtime& runtime, core::ElasticPool& calls,
                         AppHandle& app, CommandInvocation& inv) {
    const CommandSpec* spec = find_command(inv.name);
    if (!spec) return false;
    auto body = bindings.body(spec->name);
    if (!body) return false;
    if (spec->kind == CommandKind::Sync) {
        // body->plain is set here, because bind refuses a coroutine for a sync command and a body
        // with neither function.
        run_sync(runtime, app, *spec, body->plain, inv);
        return true;
    }
    // The task owns the invocation (payload, answer channel) until it answers.
    auto task_inv = std::make_shared<CommandInvocation>(std::move(inv));
    // The caller's `inv` has been moved from, so the paths below answer through task_inv and
    // return true.
    try {
        if (!body->coroutine) {
            // A plain body may block for seconds (a renderer that never
            // answers): it runs on a thread of the elastic call pool from the
            // start, so it never holds or queues on an io thread that a quick
            // call or a stream needs, and a call in flight beyond the idle
            // threads gets a thread of its own.
            const CommandSpec& s = *spec;
            // The body and the invocation are captured by value because they must outlive this
            // function; `s` refers to the command's table entry, not to a local.
            if (!calls.submit([&runtime, &app, &s, body, task_inv] {
                    run_sync(runtime, app, s, body->plain, *task_inv);
                }))
                task_inv->answer.answer(Answer::error(
                    fmt::format("command {} could not start: the program is stopping", s.name)));
            return true;
        }
        boost::asio::co_spawn(runtime.io(), run_coroutine(runtime, app, *spec, body, task_inv),
                              boost::asio::detached);
    } catch (const std::exception& e) {
        // Covers a failure to hand the work over; what the body itself throws is answered in
        // run_sync or run_coroutine.
        task_inv->answer.answer(
            Answer::error(fmt::format("command {} could not start: {}", spec->name, e.what())));
    }
    return true;
}

}  // namespace velmora::commands
