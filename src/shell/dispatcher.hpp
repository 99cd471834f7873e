#pragma once
// The front-end command dispatcher: the one handler the web view's command
// bridge calls, after its permission check, for every page call.
//
// Matches the name exactly (nothing trimmed or case-folded) among the bound
// commands, decodes the camelCase arguments by the command table, runs the
// body (sync: inline on the calling thread; async: one coroutine on the
// runtime) and answers through the invocation's channel exactly once.
// A name that is not bound is answered "Command <name> not found".
// Holds no lock while a body runs; safe to call from any thread. `runtime`
// and `app` must outlive the call's task (the application object owns both).
#include <string>
#include <string_view>

#include "commands/invocation.hpp"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
}

namespace velmora::shell {

void dispatch(core::Runtime& runtime, commands::AppHandle& app, commands::CommandInvocation inv);

// For callers that hold the page's payload as JSON text: the text is parsed
// with duplicate members refused ("invalid args `<key>` for command
// `<name>`: duplicate field `<member>`") and the call dispatched. `inv`'s
// payload is replaced.
void dispatch_text(core::Runtime& runtime, commands::AppHandle& app, commands::CommandInvocation inv,
                   std::string_view payload_text);

}  // namespace velmora::shell
