#include "desktop/desktop_app.h"

#include <memory>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "desktop/autostart_calls.h"
#include "desktop/page_rules.h"
#include "desktop/tray.h"
#include "desktop/ui_thread.h"
#include "procutil/process.h"

namespace quorvane::desktop {

namespace {

// Every method resolves with the native reply; the drag helper and the first-paint note are
// fire-and-forget.
constexpr const char* kUserScript = R"JS((function () {
  if (window.DesktopApp) return;
  const post = (method, args) =>
    window.webkit.messageHandlers.desktopApp.postMessage({ method, args: args || [] });
  const api = {};
  for (const m of ["PickDirectory", "GetPlatform", "GetAutoStart", "Minimize", "ToggleMaximise",
                   "HideToTray", "QuitApp"]) {
    api[m] = () => post(m);
  }
  api.SetAutoStart = (on) => post("SetAutoStart", [!!on]);
  api.OpenExternalURL = (url) => post("OpenExternalURL", [String(url)]);
  Object.freeze(api);
  Object.defineProperty(window, "DesktopApp", { value: api, writable: false });
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-window-drag]");
    if (!region || e.target.closest("button, input, textarea, select, a, [data-no-drag]")) return;
    // The press moves the window: it must not also start a text selection on the page.
    e.preventDefault();
    post("StartDrag");
  }, true);
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => post("FirstPaint")));
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", painted, { once: true });
  } else {
    painted();
  }
})();)JS";

struct Call {
  DesktopApp* app;
  WebKitScriptMessageReply* reply;
};

void replyString(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& s) {
  JSCValue* v = jsc_value_new_string(ctx, s.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

void replyBool(WebKitScriptMessageReply* reply, JSCContext* ctx, bool b) {
  JSCValue* v = jsc_value_new_boolean(ctx, b);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

void replyUndefined(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  JSCValue* v = jsc_value_new_undefined(ctx);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

void pickDirectory(DesktopApp* app, WebKitScriptMessageReply* reply, JSCContext* ctx) {
  if (app->window == nullptr) {
    replyString(reply, ctx, "");
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "选择允许访问的工作区目录", app->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
  };
  auto* pending = new Pending{reply, ctx};
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = f;
                         g_free(f);
                       }
                     }
                     replyString(p->reply, p->ctx, path);
                     webkit_script_message_reply_unref(p->reply);
                     g_object_unref(p->ctx);
                     delete p;
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void openExternal(const std::string& url) {
  std::string target = ExternalURLToOpen(url);
  if (target.empty()) return;
  (void)ShellTasks().Go([target] {
    procutil::Command cmd;
    cmd.program = "xdg-open";
    cmd.args = {target};
    cmd.letGo = true;  // the page or program it opens is the user's, not the bridge's
    auto p = procutil::Process::Start(std::move(cmd));
    if (!p) {
      base::Logf("[desktop] open URL: {}", p.error().Message());
      return;
    }
    (void)(*p)->Wait();
  });
}

// The last press on the view, for a drag that the page asks for.
struct Press {
  int button = 0;
  int rootX = 0, rootY = 0;
  guint32 time = 0;
};
Press lastPress;  // GTK loop only

gboolean onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* app = static_cast<DesktopApp*>(data);
  JSCContext* ctx = jsc_value_get_context(message);
  std::string method;
  JSCValue* args = nullptr;
  if (jsc_value_is_object(message)) {
    JSCValue* m = jsc_value_object_get_property(message, "method");
    if (jsc_value_is_string(m)) {
      gchar* s = jsc_value_to_string(m);
      method = s;
      g_free(s);
    }
    g_object_unref(m);
    args = jsc_value_object_get_property(message, "args");
  }
  auto arg = [&](guint i) -> JSCValue* {
    return args != nullptr && jsc_value_is_array(args) ? jsc_value_object_get_property_at_index(args, i)
                                                       : jsc_value_new_undefined(ctx);
  };
  GtkWindow* w = app->window;
  if (method == "PickDirectory") {
    pickDirectory(app, reply, ctx);
  } else if (method == "GetPlatform") {
    replyString(reply, ctx, "windows");
  } else if (method == "GetAutoStart") {
    replyBool(reply, ctx, AutoStartEnabled());
  } else if (method == "SetAutoStart") {
    JSCValue* on = arg(0);
    auto st = SetAutoStart(jsc_value_to_boolean(on));
    g_object_unref(on);
    if (st) {
      replyUndefined(reply, ctx);
    } else {
      webkit_script_message_reply_return_error_message(reply, st.error().Message().c_str());
    }
  } else if (method == "Minimize") {
    if (w != nullptr) gtk_window_iconify(w);
    replyUndefined(reply, ctx);
  } else if (method == "ToggleMaximise") {
    if (w != nullptr) {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    }
    replyUndefined(reply, ctx);
  } else if (method == "HideToTray") {
    if (w != nullptr) HideWindow(w);
    replyUndefined(reply, ctx);
  } else if (method == "QuitApp") {
    replyUndefined(reply, ctx);
    if (app->quit) app->quit();
  } else if (method == "OpenExternalURL") {
    JSCValue* u = arg(0);
    gchar* s = jsc_value_to_string(u);
    openExternal(s != nullptr ? s : "");
    g_free(s);
    g_object_unref(u);
    replyUndefined(reply, ctx);
  } else if (method == "StartDrag") {
    if (w != nullptr && lastPress.button != 0) {
      gtk_window_begin_move_drag(w, lastPress.button, lastPress.rootX, lastPress.rootY, lastPress.time);
      lastPress.button = 0;
    }
    replyUndefined(reply, ctx);
  } else if (method == "FirstPaint") {
    base::Logf("[desktop] first paint");
    replyUndefined(reply, ctx);
  } else {
    webkit_script_message_reply_return_error_message(reply, "unknown method");
  }
  if (args != nullptr) g_object_unref(args);
  return TRUE;
}

}  // namespace

void RememberPress(int button, int rootX, int rootY, unsigned time) {
  lastPress = Press{button, rootX, rootY, time};
}

void HideWindow(GtkWindow* window) {
  // With no panel to show the tray item, hiding would leave no way back: minimise instead.
  if (TrayHostPresent()) {
    gtk_widget_hide(GTK_WIDGET(window));
  } else {
    gtk_window_iconify(window);
  }
}

void InstallDesktopApp(WebKitUserContentManager* manager, DesktopApp* app) {
  WebKitUserScript* script = webkit_user_script_new(kUserScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::desktopApp", G_CALLBACK(onMessage), app);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "desktopApp", nullptr);
}

}  // namespace quorvane::desktop
