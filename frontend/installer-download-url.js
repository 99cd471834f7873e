(function (root, factory) {
  var api = factory();
  root.VelmoraInstallerDownload = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  var BASE = "@@API_ORIGIN@@/download";

  function installerDownloadUrl(platformKey) {
    if (platformKey === "mac-arm64") return BASE + "/mac/arm64";
    if (platformKey === "mac-intel") return BASE + "/mac/intel";
    return BASE + "/windows";
  }

  function installerPlatformKey(os, arch) {
    var o = (os === undefined || os === null ? "" : String(os)).toLowerCase();
    var a = (arch === undefined || arch === null ? "" : String(arch)).toLowerCase();
    if (o === "windows") return "windows";
    if (o === "macos" || o === "darwin") {
      return a === "aarch64" || a === "arm64" ? "mac-arm64" : "mac-intel";
    }
    return "windows";
  }

  function detectInstallerPlatformFromNavigator(nav) {
    var n = nav || {};
    var ua = String(n.userAgent || "");
    var platform = String(n.platform || "");
    var uaLower = ua.toLowerCase();
    if (platform.toLowerCase().indexOf("win") !== -1 || uaLower.indexOf("windows nt") !== -1) return "windows";
    if (platform.toLowerCase().indexOf("mac") !== -1 || uaLower.indexOf("mac os x") !== -1 ||
        uaLower.indexOf("macintosh") !== -1) {
      var hint = "";
      try {
        hint = String((n.userAgentData && n.userAgentData.architecture) || "").toLowerCase();
      } catch (e) {
        hint = "";
      }
      if (hint === "arm" || hint === "arm64" || uaLower.indexOf("arm64") !== -1) return "mac-arm64";
      if (hint === "x86" || hint === "x86_64") return "mac-intel";
      return "mac-arm64";
    }
    return "windows";
  }

  return {
    BASE: BASE,
    installerDownloadUrl: installerDownloadUrl,
    installerPlatformKey: installerPlatformKey,
    detectInstallerPlatformFromNavigator: detectInstallerPlatformFromNavigator
  };
});
