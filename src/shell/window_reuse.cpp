/*
 * Holds the application to its one window labelled "main" from two sides. In the page, an
 * evaluated script replaces window.open and handles clicks on links that ask for a new window; on
 * the host, on_stray_window_event closes a window that appears under another label.
 */
#include "shell/window_reuse.hpp"

#include "core/log.hpp"

namespace velmora::shell {
namespace {

// The installed flag lives on the page's window object, so a newly loaded document has no guard
// until the script is evaluated in it. Relative addresses are resolved against the current
// location before origins are compared, and one that cannot be parsed counts as foreign. The click
// listener runs in the capture phase, ahead of handlers on the link itself.
constexpr std::string_view kGuardScript = R"JS((function () {
  if (window.__velmoraWindowOpenGuardInstalled) return;
  window.__velmoraWindowOpenGuardInstalled = true;
  function sameOrigin(href) {
    try {
      return new URL(String(href), window.location.href).origin === window.location.origin;
    } catch (e) {
      return false;
    }
  }
  function navigateSameOrigin(href) {
    try {
      window.location.href = new URL(String(href), window.location.href).href;
      return true;
    } catch (e) {
      return false;
    }
  }
  var originalOpen = window.open;
  window.open = function (url, target, features) {
    if (url && sameOrigin(url)) {
      navigateSameOrigin(url);
      return window;
    }
    return null;
  };
  document.addEventListener("click", function (ev) {
    var t = ev.target;
    if (!t || typeof t.closest !== "function") return;
    var a = t.closest('a[target="_blank"], a[target="_new"]');
    if (!a) return;
    var href = a.getAttribute("href");
    if (href && sameOrigin(href)) {
      ev.preventDefault();
      navigateSameOrigin(href);
    }
  }, true);
})();)JS";

}  // namespace

std::string_view window_open_guard_script() noexcept {
    return kGuardScript;
}

void install_window_open_guard(WindowHost& host, std::string_view window_label) {
    if (auto st = host.eval_script(window_label, std::string(kGuardScript)); !st)
        VLOG_WARN("velmora_connector_core::window_reuse", "[WindowReuse] window.open guard eval failed: {}",
                  st.error().text());
}

// Does nothing when no window host is registered.
void install_window_open_guard(commands::AppHandle& app) {
    if (auto* host = window_host(app)) install_window_open_guard(*host, "main");
}

void on_stray_window_event(WindowHost& host, const platform::webview::WindowEvent& event) {
    if (event.label == "main") return;
    VLOG_WARN("velmora_connector_core", "[WindowReuse] closing stray window label={}", event.label);
    (void)host.close(event.label);
}

}  // namespace velmora::shell
