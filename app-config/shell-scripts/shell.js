// Shell-open facility: opens a link with the system's handler.
(function () {
  var api = window.__VELMORA__;
  if (!api || !api.core) return;
  var invoke = api.core.invoke;
  api.shell = {
    open: function (path, openWith) { return invoke("plugin:shell|open", { path: String(path), with: openWith || null }); }
  };
})();
