// The shell's global script API: command invoke, the callback runner, events
// and window queries. Injected into the top frame of every page; the key
// below is filled in per process so that messages from other frames are told
// apart from the top frame's.
(function () {
  if (window.__VELMORA_INTERNALS__) return;
  var IPC_KEY = "@@IPC_KEY@@";
  var callbacks = Object.create(null);

  function uid() {
    var a = new Uint32Array(1);
    window.crypto.getRandomValues(a);
    return a[0];
  }
  function transformCallback(callback, once) {
    var id = uid();
    while (callbacks[id]) id = uid();
    callbacks[id] = { fn: callback, once: once === true };
    return id;
  }
  function unregisterCallback(id) {
    delete callbacks[id];
  }
  function runCallback(id, data) {
    var entry = callbacks[id];
    if (!entry) return false;
    if (entry.once) delete callbacks[id];
    try {
      if (typeof entry.fn === "function") entry.fn(data);
    } catch (e) {
      console.error(e);
    }
    return true;
  }
  function sendIpc(envelope) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.ipc) throw new Error("IPC unavailable");
    return handlers.ipc.postMessage(JSON.stringify(envelope));
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var error;
      var callback = transformCallback(function (r) {
        unregisterCallback(error);
        resolve(r);
      }, true);
      error = transformCallback(function (e) {
        unregisterCallback(callback);
        reject(e);
      }, true);
      var envelope = { cmd: cmd, callback: callback, error: error, payload: args === undefined ? {} : args, key: IPC_KEY };
      var sent;
      try {
        sent = sendIpc(envelope);
      } catch (e) {
        runCallback(error, String(e && e.message ? e.message : e));
        return;
      }
      if (sent && typeof sent.then === "function") {
        sent.then(function (reply) {
          var answer;
          try {
            answer = typeof reply === "string" ? JSON.parse(reply) : reply;
          } catch (e) {
            runCallback(error, "invalid answer");
            return;
          }
          if (!answer) return;  // answered through the callback runner instead
          runCallback(answer.ok ? callback : error, answer.value);
        }, function (e) {
          runCallback(error, String(e && e.message ? e.message : e));
        });
      }
    });
  }

  Object.defineProperty(window, "__VELMORA_INTERNALS__", {
    value: Object.freeze({
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      invoke: invoke
    }),
    configurable: false,
    enumerable: false,
    writable: false
  });

  function listen(event, handler) {
    var id = transformCallback(handler, false);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function (eventId) {
      return function () {
        return unlisten(event, eventId);
      };
    }, function (e) {
      unregisterCallback(id);
      throw e;
    });
  }
  function once(event, handler) {
    var unlistenFn = null;
    return listen(event, function (ev) {
      if (unlistenFn) unlistenFn();
      handler(ev);
    }).then(function (u) {
      unlistenFn = u;
      return u;
    });
  }
  function unlisten(event, eventId) {
    unregisterCallback(eventId);
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload === undefined ? null : payload });
  }

  function windowCall(name, label, extra) {
    var args = extra || {};
    if (label) args.label = label;
    return invoke("plugin:window|" + name, args);
  }
  function currentWindow() {
    var label = "@@WINDOW_LABEL@@";
    var w = { label: label };
    ["title", "scale_factor", "inner_size", "outer_size", "inner_position", "outer_position", "is_focused",
     "is_visible", "is_minimized", "is_maximized", "is_fullscreen", "is_decorated", "is_resizable",
     "current_monitor", "primary_monitor", "available_monitors", "theme"].forEach(function (name) {
      var js = name.replace(/_([a-z])/g, function (_, c) { return c.toUpperCase(); });
      w[js] = function () { return windowCall(name, label); };
    });
    return w;
  }

  var api = window.__VELMORA__ || {};
  api.core = { invoke: invoke, transformCallback: transformCallback };
  api.event = { listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo };
  api.window = {
    getCurrentWindow: currentWindow,
    getAllWindows: function () { return invoke("plugin:window|get_all_windows", {}); }
  };
  api.app = {
    getVersion: function () { return invoke("plugin:app|version", {}); },
    getName: function () { return invoke("plugin:app|name", {}); },
    getIdentifier: function () { return invoke("plugin:app|identifier", {}); }
  };
  window.__VELMORA__ = api;
})();
