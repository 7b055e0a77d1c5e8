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

// The page's own files as the window's scheme answers them at its root and as the server does at
// /ui and /local/ui/: status, type, cache policy and length (the page itself differs by its
// token tag) must agree. Logged as "[desktop] probe files: {...}" after the first probe.
constexpr const char* kFilesProbe = R"JS(
const pairs = [["/", "/ui"], ["/app.js", "/local/ui/app.js"], ["/style.css", "/local/ui/style.css"],
  ["/favicon.png", "/local/ui/favicon.png"], ["/brands/claude.svg", "/local/ui/brands/claude.svg"],
  ["/fonts/Inter-Regular.woff2", "/local/ui/fonts/Inter-Regular.woff2"],
  ["/fonts/MiSans-Regular.ttf", "/local/ui/fonts/MiSans-Regular.ttf"]];
const out = { checked: 0, differ: [] };
const seen = async (path, withLength) => {
  const res = await fetch(path);
  const body = await res.arrayBuffer();
  return [res.status, res.headers.get("Content-Type"), res.headers.get("Cache-Control"),
    withLength ? body.byteLength : "-"].join(" ");
};
for (const [own, served] of pairs) {
  const a = await seen(own, own !== "/"), b = await seen(served, own !== "/");
  if (!a.startsWith("200 ") || a !== b) out.differ.push(own + ": " + a + " | " + b);
  out.checked++;
}
return JSON.stringify(out);
)JS";

// What a finished script was: its name in the log line, and the script that follows it.
struct Step {
  const char* name;
  const char* next;         // nullptr: none
  const Step* nextStep;
};
constexpr Step kFilesStep{"probe files", nullptr, nullptr};
constexpr Step kProbeStep{"probe", kFilesProbe, &kFilesStep};
constexpr Step kOneStep{"probe", nullptr, nullptr};  // a script with nothing after it

void onProbeDone(GObject* view, GAsyncResult* result, gpointer data) {
  const Step& step = *static_cast<const Step*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (v == nullptr) {
    base::Logf("[desktop] {} failed: {}", step.name, err != nullptr ? err->message : "?");
    g_clear_error(&err);
    return;
  }
  gchar* s = jsc_value_to_string(v);
  base::Logf("[desktop] {}: {}", step.name, s != nullptr ? s : "");
  g_free(s);
  g_object_unref(v);
  if (step.next != nullptr) {
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view), step.next, -1, nullptr, nullptr, nullptr, nullptr, onProbeDone,
        const_cast<Step*>(step.nextStep));
  }
}

// The page quits the program as its quit button does.
constexpr const char* kQuit = "await window.DesktopApp.QuitApp(); return \"quit\";";

// The page presses its hide-to-tray button, twice a second for half a minute, so that a test
// that starts watching the window at any point of that time sees what a press does.
constexpr const char* kHide = R"JS(
for (let i = 0; i < 60; i++) {
  document.getElementById("winHide").click();
  await new Promise((r) => setTimeout(r, 500));
}
return "hide";
)JS";

// The page's self-update as its update button starts it, with the mirror field cleared (direct
// downloads from the release host), once the console has loaded; after the restart
// (QUORVANE_RESTARTING=1) the new window's page only waits for its console.
constexpr const char* kUpdate = R"JS(
while (!(typeof pageParts === "object" && pageParts.testHooks.state && pageParts.testHooks.state.loaded)) {
  await new Promise((r) => setTimeout(r, 50));
}
if (restart !== "1") {
  const mirror = document.getElementById("settingsProxyInput") || document.getElementById("ghProxyInput");
  if (mirror) mirror.value = "";
  pageParts.testHooks.updateBridge();
}
return restart === "1" ? "restarted" : "update";
)JS";

// Each state of the task card (title|message|ok or err), logged as "[desktop] probe task: ..."
// as the card passes through it: the script returns at the next change and runs again.
constexpr const char* kWatchTask = R"JS(
const shown = () => {
  const card = document.getElementById("taskCard");
  if (!card || card.hidden) return "";
  return [document.getElementById("taskTitle").textContent, document.getElementById("taskMsg").textContent,
    card.classList.contains("ok") ? "ok" : card.classList.contains("err") ? "err" : ""].join("|");
};
for (;;) {
  const now = shown();
  if (now && now !== window.__probeTask) {
    window.__probeTask = now;
    return now;
  }
  await new Promise((r) => setTimeout(r, 25));
}
)JS";

void onWatchDone(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (v == nullptr) {
    g_clear_error(&err);  // the page went away (a reload): its next load watches again
    return;
  }
  gchar* s = jsc_value_to_string(v);
  base::Logf("[desktop] probe task: {}", s != nullptr ? s : "");
  g_free(s);
  g_object_unref(v);
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kWatchTask, -1, nullptr,
                                                 nullptr, nullptr, nullptr, onWatchDone, nullptr);
}

struct Mode {
  const char* script;
  const Step* step;
  bool watchTask = false;
};
constexpr Mode kProbeMode{kProbe, &kProbeStep};
constexpr Mode kQuitMode{kQuit, &kOneStep};
constexpr Mode kHideMode{kHide, &kOneStep};
constexpr Mode kUpdateMode{kUpdate, &kOneStep, true};

void onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const Mode& mode = *static_cast<const Mode*>(data);
  const char* mark = std::getenv("QUORVANE_RESTARTING");
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "restart", "s", mark != nullptr ? mark : "");
  webkit_web_view_call_async_javascript_function(view, mode.script, -1, g_variant_dict_end(&args),
                                                 nullptr, nullptr, nullptr, onProbeDone,
                                                 const_cast<Step*>(mode.step));
  if (mode.watchTask) {
    webkit_web_view_call_async_javascript_function(view, kWatchTask, -1, nullptr, nullptr, nullptr,
                                                   nullptr, onWatchDone, nullptr);
  }
}

}  // namespace

void InstallTestProbe(WebKitWebView* view) {
  // The page's language as a system of that language would give it (the test machine has only
  // the C locale).
  if (const char* lang = std::getenv("QUORVANE_TEST_DESKTOP_LANGUAGE"); lang != nullptr && *lang != 0) {
    const gchar* const languages[] = {lang, nullptr};
    webkit_web_context_set_preferred_languages(webkit_web_view_get_context(view), languages);
  }
  const char* on = std::getenv("QUORVANE_TEST_DESKTOP_PROBE");
  if (on == nullptr) return;
  std::string_view mode(on);
  const Mode* chosen = mode == "1"        ? &kProbeMode
                       : mode == "quit"   ? &kQuitMode
                       : mode == "hide"   ? &kHideMode
                       : mode == "update" ? &kUpdateMode
                                          : nullptr;
  if (chosen != nullptr) {
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), const_cast<Mode*>(chosen));
  }
}
#else
void InstallTestProbe(WebKitWebView*) {}
#endif

}  // namespace quorvane::desktop
