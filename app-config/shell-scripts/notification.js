// Notification facility: desktop notifications.
(function () {
  var api = window.__VELMORA__;
  if (!api || !api.core) return;
  var invoke = api.core.invoke;
  api.notification = {
    isPermissionGranted: function () { return invoke("plugin:notification|is_permission_granted", {}); },
    requestPermission: function () { return invoke("plugin:notification|request_permission", {}); },
    sendNotification: function (o) {
      var options = typeof o === "string" ? { title: o } : (o || {});
      return invoke("plugin:notification|notify", { options: options });
    }
  };
})();
