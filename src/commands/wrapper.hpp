#pragma once
// The command wrapper: decodes a call's arguments by the command table,
// fetches its context values, runs the bound body and answers the page
// exactly once. Sync commands run inline; async ones as one coroutine each
// on the runtime, not ordered against each other (see registry.hpp).
#include <string>
#include <string_view>

#include "commands/invocation.hpp"
#include "commands/registry.hpp"

namespace velmora::core {
class ElasticPool;
}

namespace velmora::commands {

// Returns false, leaving `inv` unanswered, when no body is bound to the name
// in `bindings` (the bridge then answers not_found_text). Otherwise the
// invocation is the wrapper's and is answered exactly once.
// A plain body of an async command runs on `calls` (it may block for
// seconds: a renderer that never answers), never on the runtime's threads.
// `runtime`, `calls` and `app` must outlive every call in flight.
bool dispatch_invocation(const CommandBindings& bindings, core::Runtime& runtime, core::ElasticPool& calls,
                         AppHandle& app, CommandInvocation& inv);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// Decodes the payload of one call into arguments; the error is the page's
// text ("invalid args `key` for command `name`: ...").
core::Result<CallArgs> decode_args(const CommandSpec& spec, const CommandInvocation& inv);

// Decodes one value by its argument type (the reader's text on failure).
core::Result<ArgValue> decode_arg_value(ArgType type, const core::Json& v);

}  // namespace velmora::commands
