// zorvane-desktop: starts zorvane-server beside it, shows the start page until
// the server answers, then the web interface in a WebKitGTK window; supervises
// the server, admits the native calls the interface makes and installs
// signed updates.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.hpp"
#include "embedded.hpp"
#include "permissions.hpp"
#include "platform.hpp"
#include "supervisor.hpp"
#include "update.hpp"

// Last: Xlib's macros (None, Status, Bool) reach no other header.
#include <gdk/gdkx.h>

namespace zorv::desktop {
namespace {

namespace json = boost::json;

constexpr size_t kManifestLimit = 1 << 20;
constexpr const char* kShellWorld = "zorvane-shell";
constexpr size_t kPackageLimit = size_t{512} << 20;
constexpr int kServerPort = 8765;

[[noreturn]] void Fatal(const std::string& message) {
  os::Write(true, message + "\n");
  std::exit(1);
}

struct Shell;

// One window of the shell, known by its label.
struct ShellWindow {
  Shell* shell;
  std::string label;
  GtkWidget* window;
  WebKitWebView* view;
  // The find bar (Ctrl+F): the web view's own find controller behind it.
  GtkWidget* find_bar = nullptr;
  GtkWidget* find_entry = nullptr;
  GtkWidget* find_result = nullptr;
};

struct Shell {
  const Config& config = BuiltConfig();
  std::unique_ptr<Supervisor> supervisor;
  os::InstanceGuard* guard = nullptr;
  std::map<std::string, ShellWindow*> windows;
  bool relaunch = false;
  bool updating = false;
  std::mutex releases_mu;
  std::map<std::string, Release> releases;  // update handles by id
  std::map<std::string, std::string> downloads;  // downloaded packages by handle id
  int next_release = 0;
};

// --- Replies to the page --------------------------------------------------

std::string Ok(const json::value& v) { return json::serialize(json::object{{"ok", true}, {"value", v}}); }
std::string Failed(const std::string& message) {
  return json::serialize(json::object{{"ok", false}, {"error", message}});
}

// The context of the message being answered: replies are made in it.
thread_local JSCContext* reply_context = nullptr;

void Reply(WebKitScriptMessageReply* reply, const std::string& text, JSCContext* ctx = reply_context) {
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Runs work on a thread of its own and replies on the event loop's thread.
void ReplyLater(WebKitScriptMessageReply* reply, std::function<std::string()> work) {
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(reply_context));
  std::thread([reply, ctx, work = std::move(work)] {
    std::string text;
    try {
      text = work();
    } catch (const std::exception& e) {
      text = Failed(e.what());
    }
    struct Done {
      WebKitScriptMessageReply* reply;
      JSCContext* ctx;
      std::string text;
    };
    g_idle_add(
        +[](gpointer p) -> gboolean {
          auto* d = static_cast<Done*>(p);
          Reply(d->reply, d->text, d->ctx);
          webkit_script_message_reply_unref(d->reply);
          g_object_unref(d->ctx);
          delete d;
          return G_SOURCE_REMOVE;
        },
        new Done{reply, ctx, std::move(text)});
  }).detach();
}

// --- Windows -------------------------------------------------------------

ShellWindow* MakeWindow(Shell* shell, const std::string& label, const std::string& uri, const std::string& title,
                        int width, int height, int min_width, int min_height);

std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
int Number(const json::object& o, std::string_view key, int fallback) {
  const auto* v = o.if_contains(key);
  if (v && v->is_int64() && v->as_int64() > 0 && v->as_int64() < 100000) return static_cast<int>(v->as_int64());
  if (v && v->is_double() && v->as_double() > 0 && v->as_double() < 100000) return static_cast<int>(v->as_double());
  return fallback;
}

// Ends the event loop: the exit step follows in main.
void Quit(Shell* shell, bool relaunch) {
  shell->relaunch = shell->relaunch || relaunch;
  gtk_main_quit();
}

// --- Updates -------------------------------------------------------------

json::value HandleOf(const std::string& id, const Release& r) {
  boost::system::error_code ec;
  json::value manifest = json::parse(r.manifest, ec);
  return json::object{{"id", id},       {"currentVersion", r.current_version},
                      {"version", r.version}, {"date", r.date},
                      {"notes", r.notes}, {"manifest", ec ? json::value(nullptr) : manifest}};
}

Release FindRelease(Shell* shell, const std::string& id) {
  std::lock_guard lock(shell->releases_mu);
  auto it = shell->releases.find(id);
  if (it == shell->releases.end()) throw std::runtime_error("unknown update");
  return it->second;
}

std::string Download(Shell* shell, const Release& r) {
  std::string package = Fetch(r.url, kPackageLimit, shell->config.update_stall_seconds);
  VerifyMinisign(package, r.signature, shell->config.update_key);
  return package;
}

// Installs a verified package: the server is stopped first (no restart
// follows), both programs are swapped in, and the shell starts again. A
// failure before the swap starts the server again and fails the call.
void InstallVerified(Shell* shell, std::string_view package) {
  const std::string dir = os::SelfDir();
  Staged staged = StagePackage(package, dir);
  shell->supervisor->StopForUpdate();
  try {
    SwapIn(staged, os::SelfPath(), dir + "/zorvane-server");
  } catch (...) {
    shell->supervisor->Resume();
    throw;
  }
  g_idle_add(+[](gpointer p) -> gboolean {
    Quit(static_cast<Shell*>(p), true);
    return G_SOURCE_REMOVE;
  }, shell);
}

// --- The bridge -----------------------------------------------------------

void Handle(ShellWindow* w, const std::string& op, const json::object& args, WebKitScriptMessageReply* reply) {
  Shell* shell = w->shell;
  const char* uri = webkit_web_view_get_uri(w->view);
  const Decision d = Check(op, w->label, uri ? uri : "");
  if (!d.admit) return Reply(reply, Failed(op + " not allowed"));

  if (op == "windows.getByLabel") {
    return Reply(reply, Ok(shell->windows.count(Text(args, "label")) > 0));
  }
  if (op == "window.unminimize" || op == "window.setFocus") {
    auto it = shell->windows.find(Text(args, "label"));
    if (it == shell->windows.end()) return Reply(reply, Failed("window not found"));
    GtkWindow* win = GTK_WINDOW(it->second->window);
    if (op == "window.unminimize") {
      gtk_window_deiconify(win);
    } else {
      gtk_window_present(win);
    }
    return Reply(reply, Ok(nullptr));
  }
  if (op == "windows.create") {
    const std::string label = Text(args, "label");
    const auto* o = args.if_contains("options");
    const json::object options = o && o->is_object() ? o->as_object() : json::object{};
    const std::string url = Text(options, "url");
    if (label != "help" || !OnServerOrigin(url)) return Reply(reply, Failed("window not allowed"));
    if (shell->windows.count(label)) return Reply(reply, Failed("a window labelled help already exists"));
    MakeWindow(shell, label, url, Text(options, "title"), Number(options, "width", 900), Number(options, "height", 820),
               Number(options, "minWidth", 480), Number(options, "minHeight", 400));
    return Reply(reply, Ok(nullptr));
  }
  if (op == "opener.openUrl") {
    const std::string url = Text(args, "url");
    if (!SiteAddressInScope(url, shell->config.site_host)) return Reply(reply, Failed("address not allowed"));
    try {
      os::OpenUrl(url);
    } catch (const std::exception& e) {
      return Reply(reply, Failed(e.what()));
    }
    return Reply(reply, Ok(nullptr));
  }
  if (op == "process.relaunch") {
    Reply(reply, Ok(nullptr));
    return Quit(shell, true);
  }
  if (op == "runner.execute") {
    const auto* a = args.if_contains("args");
    const size_t count = a && a->is_array() ? a->as_array().size() : 1;
    if (!ServerProgramInScope(Text(args, "program"), count)) return Reply(reply, Failed("program not allowed"));
    return ReplyLater(reply, [] {
      Launched l = os::Launch({os::SelfDir() + "/zorvane-server", os::Environment()});
      std::string out, err;
      json::value code = nullptr;
      while (auto ev = l.events->Next()) {
        if (ev->kind == ChildEvent::Kind::Stdout && out.size() < (1 << 20)) out += ev->data;
        if (ev->kind == ChildEvent::Kind::Stderr && err.size() < (1 << 20)) err += ev->data;
        if (ev->kind == ChildEvent::Kind::Terminated && ev->code) code = *ev->code;
      }
      return Ok(json::object{{"code", code}, {"stdout", out}, {"stderr", err}});
    });
  }
  if (op.rfind("updater.", 0) == 0 && !UpdatesOn(shell->config)) {
    return Reply(reply, Failed(std::string(kUpdatesOff)));
  }
  if (op == "updater.check") {
    return ReplyLater(reply, [shell] {
      const auto release = ReadManifest(
          Fetch(std::string(shell->config.update_endpoint), kManifestLimit, shell->config.update_stall_seconds),
                                        shell->config.version, shell->config.update_platform);
      if (!release) return Ok(nullptr);
      std::lock_guard lock(shell->releases_mu);
      const std::string id = std::to_string(++shell->next_release);
      shell->releases[id] = *release;
      return Ok(HandleOf(id, *release));
    });
  }
  if (op == "updater.download" || op == "updater.install" || op == "updater.downloadAndInstall") {
    if (shell->updating) return Reply(reply, Failed("an update is already being installed"));
    const std::string id = Text(args, "id");
    const bool install = op != "updater.download";
    if (install) shell->updating = true;
    return ReplyLater(reply, [shell, id, op, install] {
      try {
        const Release r = FindRelease(shell, id);
        std::string package;
        if (op == "updater.install") {
          std::lock_guard lock(shell->releases_mu);
          auto it = shell->downloads.find(id);
          if (it == shell->downloads.end()) throw std::runtime_error("the update has not been downloaded");
          package = it->second;
        } else {
          package = Download(shell, r);
        }
        if (!install) {
          std::lock_guard lock(shell->releases_mu);
          shell->downloads[id] = std::move(package);
          return Ok(nullptr);
        }
        VerifyMinisign(package, r.signature, shell->config.update_key);
        InstallVerified(shell, package);
      } catch (...) {
        g_idle_add(+[](gpointer p) -> gboolean {
          static_cast<Shell*>(p)->updating = false;
          return G_SOURCE_REMOVE;
        }, shell);
        throw;
      }
      return Ok(nullptr);
    });
  }
  Reply(reply, Failed(op + " not allowed"));
}

gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  std::string op;
  json::object args;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    boost::system::error_code ec;
    json::value msg = json::parse(text, ec);
    g_free(text);
    if (!ec && msg.is_object()) {
      op = Text(msg.as_object(), "op");
      if (const auto* a = msg.as_object().if_contains("args"); a && a->is_object()) args = a->as_object();
    }
  }
  reply_context = jsc_value_get_context(value);
  Handle(w, op, args, reply);
  reply_context = nullptr;
  return TRUE;
}

// --- Navigation, links and drops ----------------------------------------

bool LinkScheme(const std::string& uri) {
  for (const char* p : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.rfind(p, 0) == 0) return true;
  }
  return false;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A file dropped on a page that does not take it would open the file in
  // the window: the window never navigates to files.
  if (uri.rfind("file:", 0) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && LinkScheme(uri)) {
    const guint mods = webkit_navigation_action_get_modifiers(action);
    const bool ctrl_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool alt_or_meta = (mods & (GDK_MOD1_MASK | GDK_META_MASK)) != 0;
    if (webkit_navigation_action_get_mouse_button(action) == 1 && ctrl_or_shift && !alt_or_meta) {
      // Opened outside only when it lies on the product web site.
      if (SiteAddressInScope(uri, w->shell->config.site_host)) {
        try {
          os::OpenUrl(uri);
        } catch (const std::exception&) {
        }
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Links to a new browsing context ("_blank") have no effect in the shell.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// --- Find in page ----------------------------------------------------------

constexpr guint32 kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

WebKitFindController* Finder(ShellWindow* w) { return webkit_web_view_get_find_controller(w->view); }

void OnFindChanged(GtkSearchEntry* entry, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  if (!text || !*text) {
    webkit_find_controller_search_finish(Finder(w));
    gtk_label_set_text(GTK_LABEL(w->find_result), "");
    return;
  }
  webkit_find_controller_search(Finder(w), text, kFindOptions, G_MAXUINT);
}
void OnFindNext(GtkSearchEntry*, gpointer data) { webkit_find_controller_search_next(Finder(static_cast<ShellWindow*>(data))); }
void OnFindPrevious(GtkSearchEntry*, gpointer data) {
  webkit_find_controller_search_previous(Finder(static_cast<ShellWindow*>(data)));
}
void OnFound(WebKitFindController*, guint count, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  const std::string text = count == 1 ? "1 match" : std::to_string(count) + " matches";
  gtk_label_set_text(GTK_LABEL(w->find_result), text.c_str());
}
void OnNotFound(WebKitFindController*, gpointer data) {
  gtk_label_set_text(GTK_LABEL(static_cast<ShellWindow*>(data)->find_result), "No matches");
}
// The bar closes (Escape or its close button): the highlights go, and the
// keys go back to the page.
void HideFindBar(ShellWindow* w) {
  gtk_widget_hide(w->find_bar);
  webkit_find_controller_search_finish(Finder(w));
  gtk_label_set_text(GTK_LABEL(w->find_result), "");
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
}
void OnFindStop(GtkWidget*, gpointer data) { HideFindBar(static_cast<ShellWindow*>(data)); }

// Ctrl+F opens the find bar, or selects its text when it is open. The bar is
// shown at once (no animation), so the keys typed right after go into it.
gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  const bool ctrl = (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
  if (ctrl && (event->keyval == GDK_KEY_f || event->keyval == GDK_KEY_F)) {
    gtk_widget_show(w->find_bar);
    gtk_widget_grab_focus(w->find_entry);
    gtk_editable_select_region(GTK_EDITABLE(w->find_entry), 0, -1);
    return TRUE;
  }
  // Shift+Enter in the bar: the match before.
  const bool shift = (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_SHIFT_MASK;
  if (shift && gtk_widget_has_focus(w->find_entry) &&
      (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter)) {
    webkit_find_controller_search_previous(Finder(w));
    return TRUE;
  }
  return FALSE;
}

GtkWidget* MakeFindBar(ShellWindow* w) {
  w->find_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(w->find_bar), 6);
  w->find_entry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(w->find_entry), "Find in page");
  gtk_entry_set_width_chars(GTK_ENTRY(w->find_entry), 30);
  w->find_result = gtk_label_new("");
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(close, "Close the find bar");
  gtk_box_pack_start(GTK_BOX(w->find_bar), w->find_entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(w->find_bar), w->find_result, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(w->find_bar), close, FALSE, FALSE, 0);
  for (GtkWidget* part : {w->find_entry, w->find_result, close}) gtk_widget_show(part);
  // Hidden until Ctrl+F, also when the window shows all its parts.
  gtk_widget_set_no_show_all(w->find_bar, TRUE);
  g_signal_connect(w->find_entry, "search-changed", G_CALLBACK(OnFindChanged), w);
  g_signal_connect(w->find_entry, "activate", G_CALLBACK(OnFindNext), w);
  g_signal_connect(w->find_entry, "next-match", G_CALLBACK(OnFindNext), w);
  g_signal_connect(w->find_entry, "previous-match", G_CALLBACK(OnFindPrevious), w);
  g_signal_connect(w->find_entry, "stop-search", G_CALLBACK(OnFindStop), w);
  g_signal_connect(close, "clicked", G_CALLBACK(OnFindStop), w);
  g_signal_connect(Finder(w), "counted-matches", G_CALLBACK(OnFound), w);
  g_signal_connect(Finder(w), "found-text", G_CALLBACK(OnFound), w);
  g_signal_connect(Finder(w), "failed-to-find-text", G_CALLBACK(OnNotFound), w);
  return w->find_bar;
}

// The program's icon at the sizes window managers ask for, drawn from the
// compiled-in source; none when the system cannot draw it.
void SetDefaultIcon() {
  GList* icons = nullptr;
  const std::string_view svg = IconSvg();
  for (int size : {16, 32, 48, 64, 128}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) break;
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  Shell* shell = w->shell;
  shell->windows.erase(w->label);
  delete w;
  // The shell ends when its last window has closed.
  if (shell->windows.empty()) Quit(shell, false);
}

ShellWindow* MakeWindow(Shell* shell, const std::string& label, const std::string& uri, const std::string& title,
                        int width, int height, int min_width, int min_height) {
  auto* w = new ShellWindow{shell, label, gtk_window_new(GTK_WINDOW_TOPLEVEL), nullptr};
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The message handler lives in a script world of the shell's own, where
  // only the channel script runs, in the top frame: frames of the page and
  // the page's own scripts reach the shell only through the global object.
  WebKitUserScript* channel = webkit_user_script_new_for_world(
      std::string(ChannelScript()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, nullptr, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(BridgeScript()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, channel);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(channel);
  webkit_user_script_unref(bridge);
  g_signal_connect(ucm, "script-message-with-reply-received::zorvaneShell", G_CALLBACK(OnMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zorvaneShell", kShellWorld);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(OnDecidePolicy), w);

  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
  GdkGeometry geometry{};
  geometry.min_width = min_width;
  geometry.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), MakeFindBar(w), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), column);
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(OnKey), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroy), w);
  shell->windows[label] = w;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(w->window);
  return w;
}

// The built-in pages on the shell's own scheme: only the start page.
void OnShellScheme(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path != "/" && path != "/index.html") {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const std::string_view page = SplashPage();
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

// The start page, or one of its two messages: the server's port is held by
// another program (named), or the server has stopped for good.
std::string StartPage(const std::string& query = {}) {
  return std::string(kShellScheme) + "://app/index.html" + query;
}

std::string HeldQuery(const std::string& holder) {
  gchar* escaped = g_uri_escape_string(holder.c_str(), nullptr, FALSE);
  std::string query = std::string("?held=") + escaped;
  g_free(escaped);
  return query;
}

// The server has stopped and will not be started again: the window says so
// and how to start Zorvane again, instead of an interface whose every
// request fails.
gboolean ShowStopped(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto it = shell->windows.find("main");
  if (it == shell->windows.end()) it = shell->windows.begin();
  if (it != shell->windows.end()) webkit_web_view_load_uri(it->second->view, StartPage("?stopped=1").c_str());
  return G_SOURCE_REMOVE;
}

// The shell given to the display's fatal-error handler, which takes no data.
Shell* display_shell = nullptr;

// The connection to the display is gone (the session ended): the exit step
// runs here, as for a close, since the toolkit would otherwise end the
// process on the spot.
int OnDisplayLost(Display*) {
  os::Write(true, "lost the connection to the display; stopping\n");
  if (display_shell && display_shell->supervisor) display_shell->supervisor->Exit();
  ::_exit(0);
}

gboolean OnSignal(gpointer data) {
  Quit(static_cast<Shell*>(data), false);
  return G_SOURCE_CONTINUE;
}

// A later start has told this instance: the main window is restored and
// takes the focus; the later start has ended by itself.
gboolean OnSecondStart(gint, GIOCondition, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  while (shell->guard->AcceptOne()) {
  }
  auto it = shell->windows.find("main");
  if (it != shell->windows.end()) {
    gtk_window_deiconify(GTK_WINDOW(it->second->window));
    gtk_window_present(GTK_WINDOW(it->second->window));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace zorv::desktop

#if defined(ZORV_ASAN)
// In the sanitized test build: GTK, fontconfig and WebKit keep allocations
// until the process ends by design, which the leak check would report on
// every exit of the shell.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  using namespace zorv::desktop;
  try {
    (void)os::SelfPath();
  } catch (const std::exception& e) {
    Fatal(std::string("failed to create sidecar command (zorvane-server is taken from the shell's own folder, "
                      "where the build places it beside zorvane-desktop): ") + e.what());
  }
  Shell shell;
  os::InstanceGuard guard(std::string(shell.config.identifier));
  shell.guard = &guard;
  try {
    if (!guard.Acquire()) return 0;
  } catch (const std::exception& e) {
    Fatal(std::string("failed to start the single-instance guard: ") + e.what());
  }
  if (!gtk_init_check(&argc, &argv)) Fatal("failed to build the application: no display");
  // The ways to end the shell besides closing its window, taken before the
  // server starts, so that each of them runs the exit step: SIGINT, SIGTERM,
  // a closed terminal (SIGHUP) and the end of the display connection.
  g_unix_signal_add(SIGINT, OnSignal, &shell);
  g_unix_signal_add(SIGTERM, OnSignal, &shell);
  g_unix_signal_add(SIGHUP, OnSignal, &shell);
  display_shell = &shell;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(OnDisplayLost);

  // Set-up: the data folder and the server.
  std::string data_dir;
  try {
    data_dir = os::UserDataDir() + "/" + std::string(shell.config.identifier);
  } catch (const std::exception& e) {
    Fatal(std::string("failed to resolve app data directory: ") + e.what());
  }
  try {
    os::CreateDirs(data_dir);
  } catch (const std::exception& e) {
    Fatal(std::string("failed to create app data directory: ") + e.what());
  }
  // Whatever holds the server's port now: a server of an earlier start whose
  // end was missed is stopped; anything else is named, and no server starts.
  const std::string database = data_dir + "/zorv.db";
  std::string held;
  if (auto holder = os::LoopbackPortHolder(kServerPort)) {
    if (LeftoverServer(holder->program, holder->env, database)) {
      os::Write(true, "a Zorvane server left from an earlier start holds port 8765; stopping it\n");
      if (!os::EndProcess(holder->pid, 15) || !os::WaitPortFree(kServerPort, 60)) {
        held = HolderName(holder->program, holder->pid);
      }
    } else {
      held = HolderName(holder->program, holder->pid);
    }
  }
  if (!held.empty()) {
    os::Write(true, "port 8765 of 127.0.0.1 is held by " + held + "; the server cannot start until it is free\n");
  }

  shell.supervisor = std::make_unique<Supervisor>(Supervisor::Options{
      .launch = os::Launch,
      .program = os::SelfDir() + "/zorvane-server",
      .inherited_env = os::Environment(),
      .now = [] { return std::chrono::steady_clock::now(); },
      .out = os::Write,
      .on_restart_failure = [](const std::string& message) { os::Write(true, message + "\n"); },
      .on_stopped = [&shell] { g_idle_add(ShowStopped, &shell); },
  });
  if (held.empty()) {
    try {
      shell.supervisor->Spawn(database);
    } catch (const std::exception& e) {
      Fatal(e.what());
    }
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kShellScheme).c_str(), OnShellScheme, nullptr, nullptr);
  SetDefaultIcon();
  g_unix_fd_add(guard.Fd(), G_IO_IN, OnSecondStart, &shell);
  MakeWindow(&shell, "main", StartPage(held.empty() ? "" : HeldQuery(held)), std::string(shell.config.product_name),
             shell.config.width, shell.config.height, shell.config.min_width, shell.config.min_height);
  gtk_main();

  // The exit step: no restart after this, and the server is killed.
  shell.supervisor->Exit();
  shell.supervisor.reset();
  if (shell.relaunch) {
    const std::string reason = os::Exec(os::SelfPath());
    Fatal("failed to relaunch: " + reason);
  }
  return 0;
}
