// Dialog facility: message boxes and file choosers.
(function () {
  var api = window.__VELMORA__;
  if (!api || !api.core) return;
  var invoke = api.core.invoke;
  function opts(o) { return typeof o === "string" ? { title: o } : (o || {}); }
  api.dialog = {
    message: function (message, o) { return invoke("plugin:dialog|message", Object.assign({ message: String(message) }, opts(o))); },
    ask: function (message, o) { return invoke("plugin:dialog|ask", Object.assign({ message: String(message) }, opts(o))); },
    confirm: function (message, o) { return invoke("plugin:dialog|confirm", Object.assign({ message: String(message) }, opts(o))); },
    open: function (o) { return invoke("plugin:dialog|open", { options: o || {} }); },
    save: function (o) { return invoke("plugin:dialog|save", { options: o || {} }); }
  };
})();
