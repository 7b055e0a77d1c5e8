#include "desktop/test_probe.h"

#include <cstdlib>
#include <string_view>

#include "base/log.h"

namespace quorvane::desktop {

#ifdef QV_TEST_HOOKS
namespace {

constexpr const char* kProbe = R"JS(
const out = {};
const get = await fetch("/local/approvals");
out.get = get.status;
const put = await fetch("/local/sync", { method: "PUT", body: "{}",
  headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": "wrong" } });
out.put = put.status;
out.missing = (await fetch("/local")).status;
out.slash = (await fetch("/ui/")).status;
const events = await fetch("/local/events");
out.events = events.status;
const reader = events.body.getReader();
const started = Date.now();
out.pieces = 0;
while (out.pieces < 3 && Date.now() - started < 10000) {
  const { done } = await reader.read();
  if (done) break;
  out.pieces++;
}
await reader.cancel();
return JSON.stringify(out);
)JS";

void onProbeDone(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (v == nullptr) {
    base::Logf("[desktop] probe failed: {}", err != nullptr ? err->message : "?");
    g_clear_error(&err);
    return;
  }
  gchar* s = jsc_value_to_string(v);
  base::Logf("[desktop] probe: {}", s != nullptr ? s : "");
  g_free(s);
  g_object_unref(v);
}

// The page quits the program as its quit button does.
constexpr const char* kQuit = "await window.DesktopApp.QuitApp(); return \"quit\";";

void onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* script = data != nullptr ? kQuit : kProbe;
  webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                                 onProbeDone, nullptr);
}

}  // namespace

void InstallTestProbe(WebKitWebView* view) {
  const char* on = std::getenv("QUORVANE_TEST_DESKTOP_PROBE");
  if (on == nullptr) return;
  std::string_view mode(on);
  if (mode == "1") g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), nullptr);
  if (mode == "quit") g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), view);
}
#else
void InstallTestProbe(WebKitWebView*) {}
#endif

}  // namespace quorvane::desktop
