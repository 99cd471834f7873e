#include "auth/auth_webview.hpp"

namespace velmora::auth {

const std::string& auth_refresh_hook_script() {
    static const std::string script = R"JS((function () {
  if (window.__velmoraAuthDaemonRefreshInstalled) return;
  window.__velmoraAuthDaemonRefreshInstalled = true;
  var KEY = "velmora_auth";
  function stored() {
    try {
      var v = JSON.parse(window.localStorage.getItem(KEY));
      return v && typeof v === "object" ? v : {};
    } catch (e) {
      return {};
    }
  }
  function bridge() {
    var api = window.__VELMORA__;
    return api && api.core && typeof api.core.invoke === "function" ? api : null;
  }
  function freshToken() {
    var api = bridge();
    if (!api) return Promise.resolve(null);
    return api.core.invoke("ensure_fresh_token", {}).catch(function (e) {
      console.warn("[Auth:lifecycle] ensure_fresh_token failed:", e);
      return null;
    });
  }
  function apply(result) {
    var s = stored();
    s.accessToken = result.access_token;
    if (result.refresh_token) s.refreshToken = result.refresh_token;
    s.user = s.user || {};
    try { window.localStorage.setItem(KEY, JSON.stringify(s)); } catch (e) {}
    window.dispatchEvent(new CustomEvent("velmora:token-refreshed", {
      detail: { accessToken: s.accessToken, refreshToken: s.refreshToken }
    }));
  }
  function isRefresh(url, method) {
    return String(method || "GET").toUpperCase() === "POST" &&
      (url.indexOf("/api/auth/refresh") !== -1 || url.indexOf("grant_type=refresh_token") !== -1 ||
       url.indexOf("/auth/v1/token") !== -1);
  }
  function json(status, body) {
    return new Response(JSON.stringify(body), { status: status, headers: { "Content-Type": "application/json" } });
  }
  if (typeof window.fetch === "function") {
    var original = window.fetch;
    window.fetch = function (input, init) {
      var url = typeof input === "string" ? input : (input && input.url) || "";
      var method = (init && init.method) || (input && typeof input !== "string" && input.method) || "GET";
      if (!isRefresh(url, method)) return original.apply(this, arguments);
      return freshToken().then(function (result) {
        if (result && result.access_token) {
          apply(result);
          return json(200, {
            access_token: result.access_token,
            refresh_token: result.refresh_token,
            session: { access_token: result.access_token, refresh_token: result.refresh_token }
          });
        }
        return json(401, {
          error: "session_expired",
          error_code: result && typeof result.error === "string" ? result.error : "ensure_fresh_failed",
          trigger: "auth_family_revoked",
          remote_access_affected: true,
          user_message: "Sign in again to restore remote access",
          msg: "Token refresh is owned by velmora-service"
        });
      });
    };
  }
  window.addEventListener("session_expired", function () {
    console.warn("[Auth:lifecycle] session expired — sign in required");
    try { window.localStorage.removeItem(KEY); } catch (e) {}
  });
  var api = bridge();
  if (api && api.event && typeof api.event.listen === "function") {
    api.event.listen("session_expired", function (ev) {
      window.dispatchEvent(new CustomEvent("session_expired", { detail: ev && ev.payload }));
    });
  }
})();)JS";
    return script;
}

}  // namespace velmora::auth
