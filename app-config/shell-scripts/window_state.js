// Window-state facility: the saved geometry of the main window.
(function () {
  var api = window.__VELMORA__;
  if (!api || !api.core) return;
  var invoke = api.core.invoke;
  api.windowState = {
    filename: function () { return invoke("plugin:window-state|filename", {}); },
    restoreState: function (label, flags) { return invoke("plugin:window-state|restore_state", { label: label, flags: flags || 0 }); },
    saveWindowState: function (flags) { return invoke("plugin:window-state|save_window_state", { flags: flags || 0 }); }
  };
})();
