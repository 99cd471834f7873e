#pragma once
// The front-end command table (147 names, each with its kind, context values
// and arguments) and the binding table (`CommandBindings`) through which each
// owning subsystem attaches its command body.
//
// A name is known to a dispatcher only once a body is bound to it in that
// dispatcher's table; until then the page gets "Command <name> not found".
// The application object owns one table and hands it to each subsystem that
// binds; bind at start-up, before the page can call. Binding is thread-safe,
// and the first body bound to a name stays.
//
// The wrapper decodes every argument by the table's type before the body
// runs, so a body reads already-checked values:
//
//   bindings.bind("seek", [](const CallArgs& a, CallContext& c) -> core::Result<core::OrderedJson> {
//       auto state = c.app_state<shell::AppStateLock>();
//       auto renderer = a.get<std::string>("rendererId");
//       auto seconds = a.get<std::uint32_t>("seconds");
//       ...
//       return nullptr;  // the page receives null
//   });
//
// Async bodies are coroutines on the runtime's io threads: a coroutine body
// (bound as a CoroutineBody) awaits instead of blocking, so slow calls never
// queue behind one another; a plain body of an async command runs on the
// dispatcher's call pool and never touches an io thread (blocking work is
// fine there: a call in flight beyond the idle threads gets a thread of its
// own). Sync bodies run
// on the delivering thread inside the dispatch call. A body returns its JSON result
// (records: their to_json()) or an error whose text the page receives. An
// exception escaping a body is reported to the page as
// "command <name> panicked: <what>".
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/app_handle.hpp"
#include "commands/records_args.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::commands {

enum class CommandKind : std::uint8_t { Async, Sync };

// Argument types of the table's notation.
enum class ArgType : std::uint8_t {
    String,
    Bool,
    U8,
    U16,
    U32,
    U64,
    I32,
    I64,
    Double,
    Json,                         // any value, as it came
    StringList,                   // [string]
    MultizoneRendererList,        // [MultizoneRenderer]
    ScanSourceList,               // [ScanSource]
    LocalLibraryAddSourcesInput,  // records of records_args.hpp
    LocalLibrarySourceMutation,
    LocalLibrarySearchParams,
    LocalLibraryListParams,
};

// Notation as in the tables: "string", "u32", "JSON", "[string]",
// "[MultizoneRenderer]", "LocalLibraryListParams" (no "?").
std::string_view arg_type_notation(ArgType t) noexcept;

struct ArgSpec {
    std::string_view key;  // camelCase payload key
    ArgType type;
    bool optional;  // T?: absent and null both mean not given
};

// Context values a body receives besides the payload.
enum ContextFlag : std::uint8_t {
    kContextNone = 0,
    kContextApp = 1,     // A: the application handle
    kContextState = 2,   // S: the managed state "AppStateLock"
    kContextHealth = 4,  // H: the managed state "SourceHealth"
};

inline constexpr std::string_view kAppStateName = "AppStateLock";
inline constexpr std::string_view kSourceHealthName = "SourceHealth";

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::uint8_t context;  // ContextFlag bits
    std::span<const ArgSpec> args;
};

// All 147 commands, in table order.
std::span<const CommandSpec> command_table() noexcept;
// nullptr when the name is not a command (exact, byte-for-byte match).
const CommandSpec* find_command(std::string_view name) noexcept;

// A decoded argument value. Unsigned integers are held as u64, signed as i64.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, double, core::Json,
                 std::vector<std::string>, std::vector<MultizoneRenderer>, std::vector<ScanSource>,
                 commands::LocalLibraryAddSourcesInput, commands::LocalLibrarySourceMutation,
                 commands::LocalLibrarySearchParams, commands::LocalLibraryListParams>;

// The decoded payload arguments of one call. Asking for a key the command
// does not declare, or for the wrong C++ type, is a programming error and
// throws std::logic_error (reported as a panic of the command).
class CallArgs {
  public:
    // Required argument (or an optional one known to be given).
    template <class T>
    T get(std::string_view key) const {
        auto v = opt<T>(key);
        if (!v) throw std::logic_error("argument `" + std::string(key) + "` not given");
        return std::move(*v);
    }
    // Optional argument: nullopt when absent or null.
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        const ArgValue& v = find(key);
        if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<T>(*u);
            if (auto* s = std::get_if<std::int64_t>(&v)) return static_cast<T>(*s);
        } else if (auto* p = std::get_if<T>(&v)) {
            return *p;
        }
        throw std::logic_error("argument `" + std::string(key) + "` read as the wrong type");
    }
    bool has(std::string_view key) const { return !std::holds_alternative<std::monostate>(find(key)); }

    // Used by the wrapper.
    void set(std::string_view key, ArgValue v) { values_.emplace_back(key, std::move(v)); }

  private:
    const ArgValue& find(std::string_view key) const;
    std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Who called and with what context. The managed states the command declares
// are checked present before the body runs.
class CallContext {
  public:
    CallContext(AppHandle& app, core::Runtime& runtime, std::string_view command, std::string window_label,
                std::string origin)
        : app_(app),
          runtime_(runtime),
          command_(command),
          window_label_(std::move(window_label)),
          origin_(std::move(origin)) {}

    AppHandle& app() const noexcept { return app_; }
    // The runtime the call runs on, for work the body starts and leaves.
    core::Runtime& runtime() const noexcept { return runtime_; }
    std::string_view command() const noexcept { return command_; }
    const std::string& window_label() const noexcept { return window_label_; }
    const std::string& origin() const noexcept { return origin_; }

    // The managed states by name; T is the owner's type.
    template <class T>
    std::shared_ptr<T> app_state() const {
        return app_.state<T>(kAppStateName);
    }
    template <class T>
    std::shared_ptr<T> source_health() const {
        return app_.state<T>(kSourceHealthName);
    }

  private:
    AppHandle& app_;
    core::Runtime& runtime_;
    std::string_view command_;
    std::string window_label_;
    std::string origin_;
};

using CommandResult = core::Result<core::OrderedJson>;
using CommandBody = std::function<CommandResult(const CallArgs&, CallContext&)>;
// The arguments and the context live until the coroutine has finished.
using CoroutineBody = std::function<boost::asio::awaitable<CommandResult>(const CallArgs&, CallContext&)>;

// One of the two is set.
struct BoundBody {
    CommandBody plain;
    CoroutineBody coroutine;
};

// The binding table: which body serves each command name. Owned by the
// application object (one per program; tests make their own), so two tables
// in one process bind independently. Made with the bridge's own commands
// bound (the two audio-device commands of another platform and the page's
// auto-reload flag). Any thread may bind or look up; bodies are shared, so a
// call in flight keeps its body.
class CommandBindings {
  public:
    CommandBindings();
    CommandBindings(const CommandBindings&) = delete;
    CommandBindings& operator=(const CommandBindings&) = delete;

    // Errors: "unknown command `<name>`", "command `<name>` is already bound";
    // a coroutine body for a sync command: "command `<name>` is sync".
    core::Status bind(std::string_view name, CommandBody body);
    core::Status bind(std::string_view name, CoroutineBody body);
    bool is_bound(std::string_view name) const;
    // The bound body, or nullptr.
    std::shared_ptr<const BoundBody> body(std::string_view name) const;

    // The auto-reload flag the page sets through
    // `frontend_freshness_note_auto_reload_flag`; starts false.
    bool frontend_auto_reload_flag() const noexcept { return auto_reload_flag_.load(); }

  private:
    core::Status bind(std::string_view name, BoundBody body, bool coroutine);

    mutable std::mutex mutex_;
    std::unordered_map<std::string_view, std::shared_ptr<const BoundBody>>
        bodies_;  // keys point into the table
    std::atomic<bool> auto_reload_flag_{false};
};

}  // namespace velmora::commands
