#pragma once
// The front-end command dispatcher: the one handler the web view's command
// bridge calls, after its permission check, for every page call.
//
// Matches the name exactly (nothing trimmed or case-folded) among the
// commands bound in its binding table, decodes the camelCase arguments by the
// command table, runs the body (sync: inline on the calling thread; async:
// one coroutine on the runtime, a plain body on the dispatcher's own call
// pool, where a call in flight beyond the idle threads gets a thread of its
// own, so a quick call never waits behind slow ones) and answers through the
// invocation's channel exactly once. A name that is not bound is answered "Command <name> not found".
// Holds no lock while a body runs; safe to call from any thread. Owned by the
// application object with the runtime and the table it is given, which outlive
// every call in flight; so must the `app` handle of each call.
#include <memory>
#include <string>
#include <string_view>

#include "commands/invocation.hpp"

namespace velmora::commands {
class AppHandle;
class CommandBindings;
}  // namespace velmora::commands
namespace velmora::core {
class ElasticPool;
class Runtime;
}  // namespace velmora::core
namespace velmora::exclusive_audio {
class VerifiedFormatStore;
}

namespace velmora::shell {

class Dispatcher {
  public:
    Dispatcher(core::Runtime& runtime, const commands::CommandBindings& bindings);
    // Waits for the plain bodies still running.
    ~Dispatcher();

    void dispatch(commands::AppHandle& app, commands::CommandInvocation inv) const;

    // For callers that hold the page's payload as JSON text: the text is parsed
    // with duplicate members refused ("invalid args `<key>` for command
    // `<name>`: duplicate field `<member>`") and the call dispatched. `inv`'s
    // payload is replaced.
    void dispatch_text(commands::AppHandle& app, commands::CommandInvocation inv,
                       std::string_view payload_text) const;

  private:
    core::Runtime& runtime_;
    const commands::CommandBindings& bindings_;
    std::unique_ptr<core::ElasticPool> calls_;
};

class KeepAwake;

// Binds the shell's own commands (the transport probe, keep-awake, update
// check, verified formats) in `bindings`; `keep_awake` and
// `verified_formats` outlive the table.
void bind_shell_commands(commands::CommandBindings& bindings, KeepAwake& keep_awake,
                         exclusive_audio::VerifiedFormatStore& verified_formats);

}  // namespace velmora::shell
