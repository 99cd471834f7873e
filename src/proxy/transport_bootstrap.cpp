#include "proxy/transport_bootstrap.hpp"

#include <array>
#include <exception>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

namespace velmora::proxy {
namespace {

// The page's routing set, in the order the page lists them.
constexpr std::array<std::string_view, 15> kPageTransportCommands{
    "play",           "pause",           "stop",           "seek",
    "resume",         "get_volume",      "set_volume",     "get_transport_info",
    "play_uri",       "set_next_uri",    "clear_next_uri", "play_local_file",
    "multizone_play", "multizone_pause", "multizone_stop"};

constexpr std::string_view kTemplate = R"JS((function () {
  try {
    var w = window;
    // Identity: a truthy value the page holds stays; 0 and "" are filled in later.
    if (!w.__VELMORA_TRANSPORT_PORT__) w.__VELMORA_TRANSPORT_PORT__ = @PORT@;
    if (!w.__VELMORA_TRANSPORT_TOKEN__) w.__VELMORA_TRANSPORT_TOKEN__ = @TOKEN@;
    if (!w.__VELMORA_MACHINE_ID__) w.__VELMORA_MACHINE_ID__ = @MACHINE_ID@;
    if (!w.__VELMORA_RELAY_TOKEN__) w.__VELMORA_RELAY_TOKEN__ = @RELAY_TOKEN@;
    w.__VELMORA_LOCAL_TRANSPORT_SPINE_ACTIVE__ = true;

    var TRANSPORT_COMMANDS = { @COMMANDS@ };
    var SCHEME_URL = @SCHEME_URL@;
    var RELAY_URL = @RELAY_URL@;
    var DIRECT_UNAVAILABLE = "direct transport invoke unavailable";
    var has = Object.prototype.hasOwnProperty;

    function resolveCmd(cmd, args) {
      if (!cmd) return cmd;
      if (cmd === "volume") {
        var a = args || {};
        return a.volume !== undefined || a.level !== undefined ? "set_volume" : "get_volume";
      }
      if (cmd === "resume") return "play";
      return cmd;
    }
    function shellInvoke() {
      var api = w.__VELMORA__ && w.__VELMORA__.core;
      if (!api || typeof api.invoke !== "function") return null;
      return api.invoke.__VELMORA_CORE_INVOKE_ORIG__ || api.invoke;
    }
    function diag(level, message, data) {
      try {
        var invoke = shellInvoke();
        if (!invoke) return;
        var p = invoke("diagnostic_log_js", { level: level, category: "transport", message: message, data: data });
        if (p && typeof p.catch === "function") p.catch(function () {});
      } catch (e) {}
    }

    // Beacons: failure and relay beacons at most once per reason, command and window.
    var recorded = {};
    function mayRecord(reason, cmd) {
      var key = reason + ":" + cmd;
      var span = cmd === "get_volume" || cmd === "get_transport_info" ? 300000 : 60000;
      var now = Date.now();
      if (has.call(recorded, key) && now - recorded[key] < span) {
        console.info("[Transport] relay_last_resort_suppressed reason=" + reason + " command=" + (cmd || "?"));
        diag("info", "relay_last_resort_suppressed", { reason: reason, command: cmd || "" });
        return false;
      }
      recorded[key] = now;
      return true;
    }
    function pathUsed(tier, cmd) {
      console.info("[Transport] transport_path_used tier=" + tier + " command=" + (cmd || "?"));
      diag("info", "transport_path_used", { tier: tier, command: cmd || "" });
    }
    function commandFailed(tier, cmd, message) {
      if (!mayRecord("transport_command_failed", cmd)) return;
      console.warn("[Transport] transport_command_failed tier=" + tier + " command=" + cmd + " error=" + message);
      diag("warn", "transport_command_failed", { tier: tier, command: cmd, error: message });
    }
    function relayLastResort(reason, cmd) {
      if (!mayRecord(reason, cmd)) return;
      console.warn("[Transport] relay_last_resort reason=" + reason + " command=" + cmd);
      diag("warn", "relay_last_resort", { reason: reason, command: cmd });
    }

    function CommandError(tier, cmd, message) {
      var e = new Error(message);
      e.name = "TransportCommandError";
      e.tier = tier;
      e.command = cmd;
      return e;
    }
    function messageOf(e) {
      if (e && typeof e.message === "string" && e.message.trim()) return e.message.trim();
      return String(e);
    }
    function invokeRouteFailure(e) {
      var m = messageOf(e).toLowerCase();
      return ["ipc invoke timeout", "unknown command", "not found", "local_transport_bridge"].some(function (s) {
        return m.indexOf(s) >= 0;
      });
    }
    function limitFor(cmd) {
      return cmd === "play_uri" || cmd === "play_local_file" ? 15000 : 8000;
    }
    function withBudget(promise) {
      var timer;
      var budget = new Promise(function (_, reject) {
        timer = setTimeout(function () { reject(new Error("invoke budget exceeded")); }, 8000);
      });
      return Promise.race([promise, budget]).finally(function () { clearTimeout(timer); });
    }
    function post(url, headers, body, cmd) {
      var options = { method: "POST", headers: headers, body: JSON.stringify(body) };
      var timer = null;
      if (typeof AbortController === "function") {
        var ctl = new AbortController();
        options.signal = ctl.signal;
        timer = setTimeout(function () { ctl.abort(); }, limitFor(cmd));
      }
      return fetch(url, options).finally(function () { if (timer) clearTimeout(timer); });
    }
    // Routes 1 and 2 answer alike: a failure status with an error text or
    // "ok" false is the command's own error; anything else moves on.
    async function readAnswer(r, tier, cmd, failed, daemon) {
      var answer;
      try { answer = JSON.parse(await r.text()); } catch (e) { throw new Error(failed + cmd); }
      if (!r.ok) {
        var text = answer && typeof answer.error === "string" ? answer.error.trim() : "";
        if (text) throw CommandError(tier, cmd, text);
        throw new Error(failed + cmd);
      }
      if (!answer || answer.ok === false) throw CommandError(tier, cmd, (answer && answer.error) || daemon + cmd);
      pathUsed(tier, cmd);
      return answer;
    }

    async function route1(cmd, args) {
      var l = w.location;
      var local = l.protocol === "velmora:" || l.protocol === "velmora-transport:" ||
          ["127.0.0.1", "localhost", "[::1]"].indexOf(l.hostname) >= 0;
      if (!local) throw new Error("tier1 loopback skipped — not same-origin");
      var port = w.__VELMORA_TRANSPORT_PORT__, token = w.__VELMORA_TRANSPORT_TOKEN__;
      if (!port || !token) throw new Error("local transport config not ready");
      var r = await post("http://127.0.0.1:" + port + "/api/transport/invoke",
                         { Authorization: "Bearer " + token, "Content-Type": "application/json" },
                         { command: cmd, args: args }, cmd);
      return readAnswer(r, 1, cmd, "local HTTP transport failed: ", "local HTTP daemon error: ");
    }
    async function route2(cmd, args) {
      var r = await post(SCHEME_URL, { "Content-Type": "application/json" }, { command: cmd, args: args }, cmd);
      return readAnswer(r, 2, cmd, "URI scheme transport failed: ", "URI scheme daemon error: ");
    }
    // Set while the shim's own invoke hands its message to the native
    // sender, which then passes it on instead of routing it again.
    var bypassSink = false;
    function invokeDirect(invoke, name, payload) {
      bypassSink = true;
      try {
        return invoke(name, payload);
      } finally {
        bypassSink = false;
      }
    }
    async function viaInvoke(tier, name, payload, cmd, unavailable) {
      var invoke = shellInvoke();
      if (!invoke) throw new Error(unavailable);
      var result;
      try {
        result = await withBudget(invokeDirect(invoke, name, payload));
      } catch (e) {
        if (invokeRouteFailure(e)) throw e;
        throw CommandError(tier, cmd, messageOf(e));
      }
      pathUsed(tier, cmd);
      return { ok: true, result: result };
    }
    function route3(cmd, args) {
      return viaInvoke(3, "local_transport_bridge", { command: cmd, args: args }, cmd, "postMessage bridge unavailable");
    }
    function route4(cmd, args) {
      return viaInvoke(4, cmd, args, cmd, DIRECT_UNAVAILABLE);
    }
    async function route5(cmd, args) {
      var relay = w.__VELMORA_RELAY_TOKEN__, machine = w.__VELMORA_MACHINE_ID__;
      if (!relay || !machine) throw new Error("cloud relay not ready — relay token optional for local play");
      relayLastResort("local_tiers_exhausted", cmd);
      var id = "relay_" + Date.now() + "_" + Math.random().toString(36).slice(2, 8).padEnd(6, "0");
      var r = await post(RELAY_URL, { Authorization: "Bearer " + relay, "Content-Type": "application/json" },
                         { machine_id: machine, correlation_id: id, command: cmd, args: args, ts: Date.now() }, cmd);
      var answer = null;
      try { answer = JSON.parse(await r.text()); } catch (e) {}
      var error = answer && answer.error;
      if (!r.ok)
        throw new Error((error && (error.message || error.code)) || "cloud relay failed: " + cmd);
      if (!answer || answer.ok === false)
        throw new Error((error && (error.message || (typeof error === "string" ? error : ""))) ||
                        "cloud relay daemon error: " + cmd);
      pathUsed(5, cmd);
      return answer;
    }

    // The ladder: a command error ends it; any other failure tries the next
    // local route; the relay only when all four are out.
    async function dispatchTransport(command, args) {
      var cmd = resolveCmd(command, args);
      var a = args === undefined || args === null ? {} : args;
      var routes = [route1, route2, route3, route4];
      for (var i = 0; i < routes.length; i++) {
        try {
          return await routes[i](cmd, a);
        } catch (e) {
          if (e && e.name === "TransportCommandError") {
            commandFailed(e.tier, cmd, messageOf(e));
            throw e;
          }
        }
      }
      return route5(cmd, a);
    }

    // Transport commands called through the shell's invoke take the ladder;
    // every other command goes on unchanged.
    function wrapInvoke() {
      var api = w.__VELMORA__ && w.__VELMORA__.core;
      if (!api || typeof api.invoke !== "function") return false;
      if (api.invoke.__VELMORA_CORE_INVOKE_WRAP__) return true;
      var orig = api.invoke;
      var wrapped = function (cmd, args) {
        if (!has.call(TRANSPORT_COMMANDS, resolveCmd(cmd, args))) return orig.apply(this, arguments);
        return dispatchTransport(cmd, args).then(function (answer) {
          return answer && has.call(answer, "result") ? answer.result : answer;
        });
      };
      wrapped.__VELMORA_CORE_INVOKE_WRAP__ = true;
      wrapped.__VELMORA_CORE_INVOKE_ORIG__ = orig;
      api.invoke = wrapped;
      return api.invoke === wrapped;
    }
    // A page that assigns a new shell API object gets its invoke wrapped too.
    function installApiTrap() {
      if (w.__VELMORA_SHELL_API_TRAP__) return;
      var current = w.__VELMORA__;
      Object.defineProperty(w, "__VELMORA__", {
        configurable: true,
        enumerable: true,
        get: function () { return current; },
        set: function (v) {
          current = v;
          try { wrapInvoke(); } catch (e) {}
        }
      });
      w.__VELMORA_SHELL_API_TRAP__ = true;
    }

    // Command messages a page posts to the native sender itself: transport
    // commands take the ladder and are answered through the callback runner.
    function envelopeOf(message) {
      var m = message;
      if (typeof m === "string") {
        try { m = JSON.parse(m); } catch (e) { return null; }
      }
      if (!m || typeof m !== "object") return null;
      if (typeof m.cmd === "string") return m;
      if (typeof m.data === "string") {
        try {
          var inner = JSON.parse(m.data);
          if (inner && typeof inner === "object" && typeof inner.cmd === "string") return inner;
        } catch (e) {}
      }
      return null;
    }
    function callBack(id, value) {
      var internals = w.__VELMORA_INTERNALS__;
      if (id !== undefined && internals && typeof internals.runCallback === "function") internals.runCallback(id, value);
    }
    function wrapSender() {
      var handlers = w.webkit && w.webkit.messageHandlers;
      var ipc = handlers && handlers.ipc;
      if (!ipc || typeof ipc.postMessage !== "function") return false;
      if (ipc.postMessage.__VELMORA_SINK_WRAP__ || handlers.__VELMORA_WEBKIT_IPC_WRAP__) return true;
      var native = ipc.postMessage;
      var wrapped = function (message) {
        var env = bypassSink ? null : envelopeOf(message);
        if (!env || !has.call(TRANSPORT_COMMANDS, resolveCmd(env.cmd, env.payload)))
          return native.apply(ipc, arguments);
        dispatchTransport(env.cmd, env.payload).then(function (answer) {
          if (answer && answer.ok === false)
            callBack(env.error, (answer.error && messageOf(answer.error)) || "transport failed: " + env.cmd);
          else callBack(env.callback, answer && has.call(answer, "result") ? answer.result : answer);
        }, function (e) {
          callBack(env.error, (e && messageOf(e)) || "transport failed: " + env.cmd);
        });
        return Promise.resolve(null);
      };
      wrapped.__VELMORA_SINK_WRAP__ = true;
      try { ipc.postMessage = wrapped; } catch (e) {}
      if (ipc.postMessage === wrapped) return true;
      var list = { ipc: { postMessage: wrapped }, __VELMORA_WEBKIT_IPC_WRAP__: true };
      Object.defineProperty(w.webkit, "messageHandlers", { configurable: true, value: list });
      return w.webkit.messageHandlers === list;
    }

    // The playback diagnostic pipe: events the page cannot send yet wait in
    // a buffer that outlives a re-application of this script.
    if (!Array.isArray(w.__VELMORA_PLAYBACK_EVENT_BUFFER__)) w.__VELMORA_PLAYBACK_EVENT_BUFFER__ = [];
    function sendDiag(event) {
      try {
        var invoke = shellInvoke();
        if (!invoke) return Promise.reject(new Error("invoke unavailable"));
        return Promise.resolve(invoke("diagnostic_log_js", event));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    w.__VELMORA_LOG_PLAYBACK_EVENT__ = function (level, message, data) {
      var event = { level: level || "info", category: "playback", message: message || "",
                    data: data === undefined ? null : data };
      sendDiag(event).catch(function () { w.__VELMORA_PLAYBACK_EVENT_BUFFER__.push(event); });
    };
    function heartbeat() {
      var buffer = w.__VELMORA_PLAYBACK_EVENT_BUFFER__;
      sendDiag({ level: "info", category: "pipe", message: "event_pipe_heartbeat", data: { buffered: buffer.length } })
        .then(function () {
          var pending = buffer.splice(0, buffer.length), failed = [];
          return pending.reduce(function (chain, event) {
            return chain.then(function () {
              return sendDiag(event).catch(function () { failed.push(event); });
            });
          }, Promise.resolve()).then(function () {
            if (failed.length) Array.prototype.unshift.apply(buffer, failed);
          });
        }, function () {});
    }
    if (!w.__VELMORA_DIAG_PIPE_HEARTBEAT__) {
      heartbeat();
      w.__VELMORA_DIAG_PIPE_HEARTBEAT__ = setInterval(heartbeat, 15000);
    }

    function patch() {
      try {
        w.__VELMORA_LOCAL_TRANSPORT_SPINE_ACTIVE__ = true;
        try { installApiTrap(); } catch (e) {}
        var sink = false;
        try { sink = wrapSender(); } catch (e) {}
        var invoke = wrapInvoke();
        if (invoke || sink) {
          w.__VELMORA_LOCAL_TRANSPORT_SPINE_PATCHED__ = true;
          w.__VELMORA_LOCAL_TRANSPORT_SINK_PATCHED__ = true;
          w.__VELMORA_LOCAL_TRANSPORT_PATCHED__ = true;
        }
      } catch (e) {}
    }
    patch();
    if (!w.__VELMORA_LOCAL_TRANSPORT_KEEPALIVE__) w.__VELMORA_LOCAL_TRANSPORT_KEEPALIVE__ = setInterval(patch, 250);
  } catch (e) {}
})();
)JS";

// A text as a JSON string literal; one that cannot be encoded is "".
std::string literal(std::string_view text) {
    try {
        return core::dump_compact(core::Json(std::string(text)));
    } catch (const std::exception&) {
        return "\"\"";
    }
}

}  // namespace

std::string transport_bootstrap_script(std::uint16_t port, std::string_view session_token,
                                       std::string_view machine_id, std::string_view relay_token,
                                       std::string_view relay_endpoint) {
    std::string commands;
    for (auto c : kPageTransportCommands) {
        if (!commands.empty()) commands += ", ";
        commands += std::string(c) + ": 1";
    }
    const std::array<std::pair<std::string_view, std::string>, 7> marks{{
        {"@PORT@", std::to_string(port)},
        {"@TOKEN@", literal(session_token)},
        {"@MACHINE_ID@", literal(machine_id)},
        {"@RELAY_TOKEN@", literal(relay_token)},
        {"@COMMANDS@", commands},
        {"@SCHEME_URL@", literal(kTransportSchemeInvokeUrl)},
        {"@RELAY_URL@", literal(relay_endpoint)},
    }};
    return core::fill_template(kTemplate, marks);
}

}  // namespace velmora::proxy
