// The desktop shell: one GTK window whose web view shows the embedded
// interface from the application's own origin ("morvane://app/"). Calls from
// the page travel through a script message handler to the same invoke_handler
// the browser shell uses; answers and events come back by evaluating the
// page's resolver. The GTK thread never waits for a command.
#include "app/window/window.hpp"

#include "app/window/bridge.hpp"
#include "core/clock.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"

namespace morvane::app {

namespace {

// The launcher's artwork, for a window started where the icon theme has none
// (the build tree); an installed one takes the theme's.
__asm__(".section .rodata\n.balign 16\nmv_window_icon:\n.incbin \"" MORVANE_WINDOW_ICON "\"\nmv_window_icon_end:\n.previous");
extern "C" const char mv_window_icon[], mv_window_icon_end[];

constexpr const char* kScheme = "morvane";
constexpr const char* kStartUrl = "morvane://app/index.html";

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<state::AppState> app;
  MonoTime shown;
  bool probe = false;
  // With the probe, a script the test hands over runs in the page once the
  // first screen is up, and its outcome is printed.
  std::string probe_script;
  // Under test (the probe), where the focus goes round to is printed too.
  bool report_focus = false;
  std::atomic<bool> closing{false};
};

// GTK's C callbacks find the process's one window through it.
Window* g_window = nullptr;
// Set on the GTK thread while the view is up; the bridge itself takes calls
// from any thread.
std::atomic<PageBridge*> g_bridge{nullptr};

// Runs `js` in the page on the GTK thread, after every answer and event
// before it; callable from any thread.
void eval_in_page(std::string js) {
  if (auto* bridge = g_bridge.load()) bridge->run_script(std::move(js));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(g_quark_from_static_string("morvane"), 404, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  // WebKit wants the bare media type; the charset goes in the header.
  std::string media(asset->media.substr(0, asset->media.find(';')));
  webkit_uri_scheme_response_set_content_type(response, media.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  std::string full_type(asset->media);
  soup_message_headers_append(headers, "Content-Type", full_type.c_str());
  // Module scripts and styles are fetched in CORS mode; they come from this origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "morvane://app");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string js_string(std::string_view s) {
  std::string out;
  json::escape_string(out, s);
  // U+2028/2029 are line ends in older script parsers.
  for (std::size_t p; (p = out.find("\xE2\x80\xA8")) != std::string::npos;) out.replace(p, 3, "\\u2028");
  for (std::size_t p; (p = out.find("\xE2\x80\xA9")) != std::string::npos;) out.replace(p, 3, "\\u2029");
  return out;
}

std::string message_json(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  char* s = jsc_value_to_json(value, 0);
  std::string out = s ? s : "null";
  g_free(s);
  return out;
}

// {id, cmd, args} from the page; the answer resolves or rejects the page's
// promise with that id.
void on_command(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (!g_window || !g_window->app) return;
  auto msg = json::parse(message_json(result));
  if (!msg || !msg->is_object()) return;
  const json::Value* id = msg->find("id");
  const json::Value* cmd = msg->find("cmd");
  if (!id || !id->is_number() || !cmd || !cmd->is_string()) return;
  std::string id_text = json::write(*id);
  const json::Value* args = msg->find("args");
  Invocation inv{cmd->as_string(), args ? *args : json::Value::object(),
                 [id_text](Answer a) {
                   eval_in_page("window.__morvane_resolve && window.__morvane_resolve(" + id_text + "," +
                                (a.ok ? "true" : "false") + "," + a.json + ");");
                 },
                 std::string("main")};
  invoke_handler(*g_window->app, std::move(inv));
}

bool allowed_external(const std::string& uri) {
  for (const char* scheme : {"http:", "https:", "mailto:", "tel:"})
    if (g_ascii_strncasecmp(uri.c_str(), scheme, std::strlen(scheme)) == 0) return true;
  return false;
}

void open_external(const std::string& uri) {
  if (!allowed_external(uri)) return;  // never "file:" or anything else
  GError* err = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(g_window->window), uri.c_str(), GDK_CURRENT_TIME, &err)) {
    std::fprintf(stderr, "window: could not open link: %s\n", err ? err->message : "unknown error");
    if (err) g_error_free(err);
  }
}

// The core's opener while the window is up: GTK opens the address on its own
// thread, and the asking task waits for the outcome.
Status open_through_gtk(const std::string& uri) {
  struct Job {
    std::string uri;
    std::promise<Status> done;
  };
  auto* job = new Job{uri, {}};
  std::future<Status> outcome = job->done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        if (!g_window || !g_window->window) {
          job->done.set_value(fail("the window is closed"));
          return G_SOURCE_REMOVE;
        }
        GError* err = nullptr;
        if (gtk_show_uri_on_window(GTK_WINDOW(g_window->window), job->uri.c_str(), GDK_CURRENT_TIME, &err)) {
          job->done.set_value({});
        } else {
          job->done.set_value(fail(err ? err->message : "unknown error"));
          if (err) g_error_free(err);
        }
        return G_SOURCE_REMOVE;
      },
      job);
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return fail("the window did not answer");
  return outcome.get();
}

void on_open(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  auto msg = json::parse(message_json(result));
  if (msg && msg->is_string()) open_external(msg->as_string());
}

// The page's filters, [{name, extensions: ["csv", …]}, …], as GTK filters;
// entries without a usable extension are skipped rather than matching nothing.
void add_filters(GtkFileChooser* chooser, const json::Value* filters) {
  if (!filters || !filters->is_array()) return;
  for (const json::Value& f : filters->as_array()) {
    if (!f.is_object()) continue;
    const json::Value* exts = f.find("extensions");
    if (!exts || !exts->is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string patterns;
    for (const json::Value& e : exts->as_array()) {
      if (!e.is_string() || e.as_string().empty()) continue;
      std::string pattern = e.as_string() == "*" ? "*" : "*." + e.as_string();
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      patterns += (patterns.empty() ? "" : ", ") + pattern;
    }
    if (patterns.empty()) {
      g_object_unref(g_object_ref_sink(filter));
      continue;
    }
    const json::Value* name = f.find("name");
    std::string label = name && name->is_string() && !name->as_string().empty() ? name->as_string() : patterns;
    gtk_file_filter_set_name(filter, label.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// {id, kind: "open"|"save", title, defaultName, filters} → the chosen path or null.
void on_dialog(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  auto msg = json::parse(message_json(result));
  if (!msg || !msg->is_object() || !msg->find("id")) return;
  std::string id = json::write(*msg->find("id"));
  const json::Value* kind = msg->find("kind");
  bool save = kind && kind->is_string() && kind->as_string() == "save";
  const json::Value* title = msg->find("title");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title && title->is_string() ? title->as_string().c_str() : (save ? "Save" : "Open"),
      GTK_WINDOW(g_window->window), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    const json::Value* name = msg->find("defaultName");
    if (name && name->is_string()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name->as_string().c_str());
  }
  add_filters(GTK_FILE_CHOOSER(dialog), msg->find("filters"));
  std::string answer = "null";
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) answer = js_string(path);
    g_free(path);
  }
  gtk_widget_destroy(dialog);
  eval_in_page("window.__morvane_dialog_resolve && window.__morvane_dialog_resolve(" + id + "," + answer + ");");
}

// alert and confirm as native dialogs.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(g_window->window), GTK_DIALOG_MODAL,
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "Morvane");
  int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_YES);
  return TRUE;
}

// Navigation stays on the application's own origin; new windows become the
// system browser (allowed schemes only).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (uri.rfind("morvane://app/", 0) == 0 || uri == "about:blank") return FALSE;
  if (webkit_navigation_action_is_user_gesture(action)) open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's link interception and dialog helpers, added to every page.
constexpr const char* kPageScript = R"JS(
(function () {
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var href = a.href || '';
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    if (!/^(https?|mailto|tel):/i.test(href)) return;
    e.preventDefault();
    window.webkit.messageHandlers.morvane_open.postMessage(href);
  });
  var pending = {}; var next = 1;
  window.__morvane_dialog = function (kind, title, defaultName, filters) {
    return new Promise(function (resolve) {
      var id = -(next++);
      pending[id] = resolve;
      window.webkit.messageHandlers.morvane_dialog.postMessage(
        JSON.stringify({ id: id, kind: kind, title: title || '', defaultName: defaultName || '',
                        filters: Array.isArray(filters) ? filters : [] }));
    });
  };
  window.__morvane_dialog_resolve = function (id, value) {
    var r = pending[id]; delete pending[id]; if (r) r(value);
  };
  // The page's first (or last) Tab stop, within the open modal dialog if
  // there is one: where the window sends the focus when Tab passes an end.
  var STOPS = 'a[href], area[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
    'select:not([disabled]), textarea:not([disabled]), iframe, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';
  window.__morvane_focus_edge = function (last) {
    var dialogs = document.querySelectorAll('dialog[open]');
    var scope = dialogs.length ? dialogs[dialogs.length - 1] : document;
    var stops = Array.prototype.filter.call(scope.querySelectorAll(STOPS), function (el) {
      return el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0 &&
        getComputedStyle(el).visibility !== 'hidden';
    });
    var el = last ? stops[stops.length - 1] : stops[0];
    if (!el) return '';
    el.focus();
    return (el.getAttribute('aria-label') || el.textContent || el.tagName).replace(/\s+/g, ' ').trim().slice(0, 60);
  };
})();
)JS";

// Runs the test's script and prints what it left in __morvane_probe_result.
void run_probe_script() {
  webkit_web_view_evaluate_javascript(g_window->view, g_window->probe_script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  g_timeout_add(200, [](gpointer) -> gboolean {
    if (!g_window || g_window->closing) return G_SOURCE_REMOVE;
    webkit_web_view_evaluate_javascript(
        g_window->view, "window.__morvane_probe_result || ''", -1, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
          if (!value) return;
          char* text = jsc_value_to_string(value);
          if (text && *text && !g_window->probe_script.empty()) {
            std::printf("window: probe result %s\n", text);
            std::fflush(stdout);
            g_window->probe_script.clear();
          }
          g_free(text);
          g_object_unref(value);
        },
        nullptr);
    return g_window->probe_script.empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !g_window->probe) return;
  // The first screen counts as interactive once the root holds content.
  g_timeout_add(20, [](gpointer data) -> gboolean {
    auto* v = static_cast<WebKitWebView*>(data);
    webkit_web_view_evaluate_javascript(
        v, "(document.getElementById('root') || document.body).childElementCount", -1, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
          if (!value) return;
          // Several checks may be on their way at once; only the first that
          // sees content counts, so the probe script runs once.
          if (g_window->probe && jsc_value_to_int32(value) > 0) {
            auto ms = std::chrono::duration<double, std::milli>(MonotonicClock::now() - g_window->shown).count();
            std::printf("window: first screen interactive after %.0f ms\n", ms);
            std::fflush(stdout);
            g_window->probe = false;
            if (!g_window->probe_script.empty()) run_probe_script();
          }
          g_object_unref(value);
        },
        nullptr);
    return g_window->probe ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, view);
}

void* build_context(void*) {
  // The embedded files are the context the window needs; touching the table
  // here keeps the check of the interface off the main thread's stack.
  (void)embedded_assets();
  return nullptr;
}

// Touches the embedded files on a thread with a stack big enough for them.
void build_context_on_a_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attr, &build_context, nullptr) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// The scheme the interface is served from, secure and open to its own
// requests. WebKit keeps the page's storage (the interface's settings among
// it) and caches under the program's name unless told otherwise, which is
// now the application id and so the data folder itself: they stay in
// "morvane", where they have always been, apart from the store.
WebKitWebContext* serving_context() {
  char* data = g_build_filename(g_get_user_data_dir(), "morvane", nullptr);
  char* cache = g_build_filename(g_get_user_cache_dir(), "morvane", nullptr);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

// The page's three message channels and the script that speaks them.
WebKitUserContentManager* page_content() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const char* name : {"morvane", "morvane_open", "morvane_dialog"})
    webkit_user_content_manager_register_script_message_handler(content, name);
  g_signal_connect(content, "script-message-received::morvane", G_CALLBACK(on_command), nullptr);
  g_signal_connect(content, "script-message-received::morvane_open", G_CALLBACK(on_open), nullptr);
  g_signal_connect(content, "script-message-received::morvane_dialog", G_CALLBACK(on_dialog), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

// Every window of the process, dialogs included, carries the launcher's icon.
void set_default_icon() {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kApplicationId)) {
    gtk_window_set_default_icon_name(kApplicationId);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      mv_window_icon, static_cast<gssize>(mv_window_icon_end - mv_window_icon), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (!icon) return;  // a window without an icon still works
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// Under test: says where the focus went round to.
template <bool Forward>
void report_focus_round(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  char* text = jsc_value_to_string(value);
  std::printf("window: Tab went round %s to \"%s\"\n", Forward ? "forward" : "backward", text ? text : "");
  std::fflush(stdout);
  g_free(text);
  g_object_unref(value);
}

void make_window(Window& state) {
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(state.window, "main");
  gtk_window_set_title(GTK_WINDOW(state.window), "Morvane");
  gtk_window_set_default_size(GTK_WINDOW(state.window), 1320, 860);
  GdkGeometry hints{};
  hints.min_width = 1000;
  hints.min_height = 660;
  gtk_window_set_geometry_hints(GTK_WINDOW(state.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Tab past the page's last stop (Shift+Tab past its first) makes WebKit hand
  // the focus to the window, which holds nothing else: the focus would rest on
  // nothing for one press. It goes round to the page's other end instead.
  g_signal_connect(state.window, "focus", G_CALLBACK(+[](GtkWidget*, GtkDirectionType direction, gpointer) -> gboolean {
                     if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return FALSE;
                     if (!g_window || !g_window->view || !gtk_widget_has_focus(GTK_WIDGET(g_window->view))) return FALSE;
                     const bool forward = direction == GTK_DIR_TAB_FORWARD;
                     const char* script = forward ? "window.__morvane_focus_edge(false)" : "window.__morvane_focus_edge(true)";
                     GAsyncReadyCallback report = nullptr;
                     if (g_window->report_focus)
                       report = forward ? report_focus_round<true> : report_focus_round<false>;
                     webkit_web_view_evaluate_javascript(g_window->view, script, -1, nullptr, nullptr, nullptr, report,
                                                         nullptr);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(state.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_window->closing = true;
                     // Nothing more goes to the view; what is still on its
                     // way ends with the process.
                     if (auto* bridge = g_bridge.load()) bridge->close();
                     gtk_main_quit();
                   }),
                   nullptr);
}

void make_view(Window& state, WebKitWebContext* context, WebKitUserContentManager* content) {
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("MORVANE_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(state.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
}

// The app, or the reason it could not start, shown in a window, and the end.
void start_app_or_exit(Window& state) {
  auto app = setup_app();
  if (!app) {
    std::fprintf(stderr, "Failed to setup app: %s\n", app.error().text.c_str());
    // The user started us from a desktop, not a terminal: say why in a window.
    GtkWidget* notice = gtk_message_dialog_new(GTK_WINDOW(state.window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", app.error().text.c_str());
    gtk_window_set_title(GTK_WINDOW(notice), "Morvane");
    gtk_dialog_run(GTK_DIALOG(notice));
    std::_Exit(1);
  }
  state.app = std::move(*app);
}

}  // namespace

int run_window() {
  build_context_on_a_big_stack();

  // The desktop groups the window under its launcher by the program's name
  // (the window class's instance part and, on Wayland, the application id)
  // and the class part. GTK's start would capitalise the class, and only its
  // own --class option reaches every window, the group leader's included.
  g_set_prgname(kApplicationId);
  g_set_application_name("Morvane");
  std::string class_option = std::string("--class=") + kApplicationId;
  char* gtk_args[] = {const_cast<char*>("morvane"), class_option.data(), nullptr};
  int gtk_argc = 2;
  char** gtk_argv = gtk_args;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fputs(
        "morvane: no display to open the window on. Run `make serve` (morvane --serve) and open the "
        "printed address in a browser.\n",
        stderr);
    return 1;
  }

  static Window state;
  g_window = &state;
  platform::set_opener(&open_through_gtk);
  set_default_icon();
  state.probe = std::getenv("MORVANE_WINDOW_PROBE") != nullptr;
  state.report_focus = state.probe;
  if (const char* script = std::getenv("MORVANE_WINDOW_PROBE_SCRIPT"); state.probe && script && *script) {
    if (auto text = platform::read_file(script)) state.probe_script = std::move(*text);
  }

  WebKitWebContext* context = serving_context();
  WebKitUserContentManager* content = page_content();
  make_window(state);
  make_view(state, context, content);
  start_app_or_exit(state);
  auto* bridge = new PageBridge(state.view);
  bridge->listen(state.app->events);
  g_bridge = bridge;

  gtk_widget_show_all(state.window);
  state.shown = MonotonicClock::now();
  webkit_web_view_load_uri(state.view, kStartUrl);
  gtk_main();
  // Every change is saved when it is made: running tasks end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace morvane::app
