#include "platform/desktop/desktop_backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/application.h"
#include "platform/bridge_message.h"
#include "platform/desktop/desktop_window.h"
#include "platform/desktop/gtk_shell.h"
#include "platform/save_dialog.h"

namespace obx::platform {

using Json = nlohmann::json;

namespace {

// JSON as JavaScript source: ASCII only, so no character can end the script's string or line.
std::string scriptValue(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// Runs a queued task on the GTK main loop.
gboolean runTask(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

// The page's part of the self-check: once the bridge is up, invoke a harmless command, and drain the
// open-intent queue whenever it is announced; each answer goes back to the host as the event
// "obx-bridge-self-check" {cmd, ok, value, page} (page: the start of the page's text). Route, dialog
// and focus changes are reported the same way, as cmd "location", "dialog" and "focus".
constexpr const char* kSelfCheckScript = R"JS((function (KEY) {
  let nextId = 2147483000;
  const start = () => {
    const bridge = window.__obx_bridge;
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.obx;
    if (!bridge || !handler) { setTimeout(start, 50); return; }
    const calls = new Map();
    const call = (cmd) => {
      const id = nextId++;
      calls.set(id, cmd);
      handler.postMessage(JSON.stringify({ kind: 'invoke', id: id, cmd: cmd, args: {}, key: KEY }));
    };
    const report = (cmd, ok, value) => {
      const page = document.body ? document.body.innerText.slice(0, 200) : '';
      handler.postMessage(JSON.stringify({ kind: 'emit', event: 'obx-bridge-self-check', payload: { cmd: cmd, ok: ok, value: value, page: page }, key: KEY }));
    };
    const isDrain = (value) => value && Array.isArray(value.files) && Array.isArray(value.urls);
    const resolve = bridge.resolve;
    bridge.resolve = function (id, ok, value) {
      if (!calls.has(id)) {
        // The page drains the queue itself as well: its answers are reported, so whichever drain
        // takes a handed-over file shows it.
        const result = resolve.apply(this, arguments);
        if (ok && isDrain(value)) report('drain_pending_open_intents', ok, value);
        return result;
      }
      const cmd = calls.get(id);
      calls.delete(id);
      report(cmd, ok, value);
    };
    const event = bridge.event;
    bridge.event = function (name) {
      event.apply(this, arguments);
      if (name === 'obx-open-intents-ready') call('drain_pending_open_intents');
    };
    call('plugin:app|version');
    // Where the page is: each new route, the open dialog (its title, '' for none) and the focused
    // control are reported once per change, so a test sees the page follow host input.
    const dialogTitle = () => {
      const open = document.querySelectorAll('[aria-modal="true"]');
      if (open.length === 0) return '';
      const top = open[open.length - 1];
      const labelId = top.getAttribute('aria-labelledby');
      const label = labelId ? document.getElementById(labelId) : null;
      return (label ? label.innerText : top.getAttribute('aria-label') || 'dialog').trim();
    };
    const focused = () => {
      const el = document.activeElement;
      if (!el || el === document.body) return '';
      const name = el.getAttribute('aria-label') || el.getAttribute('name') || el.getAttribute('type') || '';
      return el.tagName.toLowerCase() + (name ? ':' + name : '');
    };
    const seen = { location: '', dialog: '', focus: '' };
    const follow = (cmd, now) => {
      if (seen[cmd] === now) return;
      seen[cmd] = now;
      report(cmd, true, now);
    };
    setInterval(() => {
      follow('location', location.pathname);
      follow('dialog', dialogTitle());
      follow('focus', focused());
    }, 100);
  };
  start();
}))JS";

// "asset://localhost/<path>": an installed micro-app's file, from the program's provider (404 without).
void serveMicroAppAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* provider = static_cast<MicroAppAssetProvider*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kMicroAppAssetOrigin) + "/";
  WebResponse response;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = "Not found";
  if (uri != nullptr && std::string_view(uri).substr(0, prefix.size()) == prefix && *provider) {
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    response = (*provider)(rawPath != nullptr ? rawPath : "/", kMicroAppAssetOrigin);
  }
  gsize size = response.body.size();
  gpointer bytes = g_memdup2(response.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

// 32 random bytes from the kernel, as hex.
std::string newBridgeKey() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[32] = {};
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (!random) throw std::runtime_error("cannot read /dev/urandom for the bridge key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Hands the top frame's page the bridge key: a property that answers the key once and then is gone.
std::string bridgeKeyScript(const std::string& key) {
  return "(function () { var k = '" + key +
         "'; Object.defineProperty(window, '__obx_bridge_key', { configurable: true, enumerable: false,"
         " get: function () { delete window.__obx_bridge_key; var v = k; k = ''; return v; } }); })();";
}

bool sameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !isOwnPageUri(uri) || !app->context().content) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  std::string path = rawPath != nullptr && *rawPath != '\0' ? rawPath : "/";
  WebResponse response = app->context().content(path);

  gsize size = response.body.size();
  gpointer bytes = g_memdup2(response.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<DesktopBackend::Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  window->backend->onMessage(*window, message);
}

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Closing never ends the program: the application decides (hide to the tray or minimise).
  auto* window = static_cast<DesktopBackend::Window*>(data);
  Application* app = window->backend->application();
  if (app == nullptr || !app->windowEvent(window->label, WindowEvent::CloseRequested)) {
    gtk_window_iconify(GTK_WINDOW(widget));
  }
  return TRUE;
}

gboolean onFocusChange(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* window = static_cast<DesktopBackend::Window*>(data);
  Application* app = window->backend->application();
  if (app != nullptr) app->windowEvent(window->label, event->in != 0 ? WindowEvent::Focused : WindowEvent::Blurred);
  return FALSE;
}

// The default window icon as the window's icon; nothing when the build has none.
void setWindowIcon(GtkWindow* window, const std::optional<Icon>& icon) {
  if (!icon || icon->width == 0 || icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) return;
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* image = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                               static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, image);
  g_object_unref(image);
}

// A download the page starts (a link with "download", a file the page builds itself): WebKitGTK shows
// no download UI, so the user picks the place in the save dialog. Cancelling it writes nothing.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedName, gpointer data) {
  auto* backend = static_cast<DesktopBackend*>(data);
  Application* app = backend->application();
  SaveDialogRequest request;
  request.defaultName = suggestedName != nullptr ? std::filesystem::path(suggestedName).filename().string() : "";
  std::optional<std::string> chosen;
  if (app != nullptr && app->state().has<SaveDialogSlot>()) {
    Result<std::optional<std::string>> answered = app->state<SaveDialogSlot>().current()->choose(request);
    if (answered) {
      chosen = answered.value();
    } else {
      backend->log("a download was dropped: " + answered.error());
    }
  }
  gchar* uri = chosen ? g_filename_to_uri(chosen->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The save dialog has asked before replacing a file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void onDownloadFailed(WebKitDownload*, GError* error, gpointer data) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  static_cast<DesktopBackend*>(data)->log(std::string("a download failed: ") +
                                          (error != nullptr && error->message != nullptr ? error->message : "unknown"));
}

// Camera requests of our own page are granted; every other permission request is refused here rather
// than left to WebKit's default.
gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool allowed = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    allowed = captureRequestAllowed(uri != nullptr ? uri : "", webkit_user_media_permission_is_for_video_device(media),
                                    webkit_user_media_permission_is_for_audio_device(media));
  }
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), data);
  g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), data);
}

}  // namespace

bool desktopDisplayAvailable() { return gtk_init_check(nullptr, nullptr) != FALSE; }

bool isOwnPageUri(std::string_view uri) {
  std::string prefix = std::string(kDesktopOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool captureRequestAllowed(std::string_view pageUri, bool video, bool audio) {
  return video && !audio && isOwnPageUri(pageUri);
}

DesktopBackend::DesktopBackend(DesktopOptions options) : options_(std::move(options)), bridgeKey_(newBridgeKey()) {}

DesktopBackend::~DesktopBackend() {
  shell_.reset();
  for (auto& [label, window] : windows_) {
    if (window->window != nullptr) gtk_widget_destroy(window->window);
  }
}

void DesktopBackend::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::cerr << "obx-vault: " << line << std::endl;
  }
}

Result<int> DesktopBackend::run(Application& app, std::function<void()> ready) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display for the desktop window");
  app_ = &app;

  std::filesystem::path base = options_.dataDir.empty() ? std::filesystem::path(appDataDir(app.context().identifier))
                                                        : std::filesystem::path(options_.dataDir);
  std::string dataDir = (base / "webview" / "data").string();
  std::string cacheDir = (base / "webview" / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, std::string(kDesktopScheme).c_str(), serveScheme, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kDesktopScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kDesktopScheme).c_str());
  // Installed micro-apps' files, for their sandboxed frames (opaque origins load module scripts by CORS).
  if (app.state().has<MicroAppAssetSlot>()) microAppAssets_ = app.state<MicroAppAssetSlot>().provider;
  webkit_web_context_register_uri_scheme(context, std::string(kMicroAppAssetScheme).c_str(), serveMicroAppAsset,
                                         &microAppAssets_, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kMicroAppAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kMicroAppAssetScheme).c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), this);

  for (const WindowConfig& config : app.context().windows) {
    if (!config.create) continue;
    auto window = std::make_unique<Window>();
    window->backend = this;
    window->label = config.label;
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window->window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window->window), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window->window), config.alwaysOnTop);
    if (config.center) gtk_window_set_position(GTK_WINDOW(window->window), GTK_WIN_POS_CENTER);
    if (config.maximized) gtk_window_maximize(GTK_WINDOW(window->window));
    if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window->window));
    setWindowIcon(GTK_WINDOW(window->window), app.context().defaultWindowIcon);
    g_signal_connect(window->window, "delete-event", G_CALLBACK(onDelete), window.get());
    g_signal_connect(window->window, "focus-in-event", G_CALLBACK(onFocusChange), window.get());
    g_signal_connect(window->window, "focus-out-event", G_CALLBACK(onFocusChange), window.get());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::obx", G_CALLBACK(onScriptMessage), window.get());
    webkit_user_content_manager_register_script_message_handler(content, "obx");
    // The key goes to the top frame only: a sub-frame that sees the handler cannot call as the page.
    const std::string keyScript = bridgeKeyScript(bridgeKey_);
    WebKitUserScript* handOver = webkit_user_script_new(keyScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, handOver);
    webkit_user_script_unref(handOver);
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_zoom_text_only(settings, FALSE);
    // The camera, for scanning QR codes (granted by onPermissionRequest to our own page only).
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (options_.mockCaptureDevices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    g_signal_connect(window->view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
      auto* self = static_cast<Window*>(data);
      Application* app = self->backend->application();
      if (event == WEBKIT_LOAD_STARTED && app != nullptr) app->windowEvent(self->label, WindowEvent::PageGone);
    }), window.get());
    if (options_.selfCheck && config.label == "main") {
      g_signal_connect(window->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (event != WEBKIT_LOAD_FINISHED || self->selfCheckStarted) return;
        self->selfCheckStarted = true;
        const std::string script = std::string(kSelfCheckScript) + "('" + self->backend->bridgeKey() + "');";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }), window.get());
    }
    window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window->window), window->box);
    // The UI routes by path: its start page is "/", which the content provider answers with index.html.
    std::string url = config.url;
    while (!url.empty() && url.front() == '/') url.erase(0, 1);
    if (url == "index.html") url.clear();
    webkit_web_view_load_uri(window->view, (std::string(kDesktopOrigin) + "/" + url).c_str());
    if (config.visible) {
      gtk_widget_show_all(window->window);
      if (config.focus) gtk_window_present(GTK_WINDOW(window->window));
    }
    std::lock_guard lock(mutex_);
    windows_.emplace(config.label, std::move(window));
  }
  g_object_unref(context);
  shell_ = std::make_unique<GtkShell>(*this, (base / "tray").string());

  postMain(std::move(ready));
  gtk_main();

  shell_.reset();

  std::map<std::string, std::unique_ptr<Window>, std::less<>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(windows_);
  }
  for (auto& [label, window] : closing) gtk_widget_destroy(window->window);
  closing.clear();
  app_ = nullptr;
  return exitCode_.load();
}

void DesktopBackend::postMain(std::function<void()> task) {
  g_idle_add(runTask, new std::function<void()>(std::move(task)));
}

void DesktopBackend::quit(int exitCode) {
  exitCode_ = exitCode;
  postMain([] { gtk_main_quit(); });
}

bool DesktopBackend::hasWindow(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

ShellPlatform* DesktopBackend::shell() { return shell_.get(); }

DesktopBackend::Window* DesktopBackend::findWindow(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found != windows_.end() ? found->second.get() : nullptr;
}

std::vector<DesktopBackend::Window*> DesktopBackend::allWindows() const {
  std::lock_guard lock(mutex_);
  std::vector<Window*> out;
  for (const auto& [label, window] : windows_) out.push_back(window.get());
  return out;
}

bool DesktopBackend::present(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  gtk_window_deiconify(GTK_WINDOW(found->second->window));
  gtk_widget_show(found->second->window);
  gtk_window_present(GTK_WINDOW(found->second->window));
  return true;
}

void DesktopBackend::evaluate(const std::string& label, std::string script) {
  postMain([this, label, script = std::move(script)] {
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto found = windows_.find(label);
      if (found == windows_.end()) return;
      view = found->second->view;
    }
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

bool DesktopBackend::deliverEvent(std::string_view label, const std::string& event, const Json& payload) {
  if (!hasWindow(label)) return false;
  evaluate(std::string(label), "window.__obx_bridge && window.__obx_bridge.event(" + scriptValue(Json(event)) + ", " +
                                   scriptValue(payload) + ");");
  return true;
}

void DesktopBackend::onMessage(Window& window, const std::string& text) {
  if (app_ == nullptr) return;
  Result<PageMessage> message = readPageMessage(text);
  if (!message) {
    log(message.error());
    return;
  }
  // Only the program's own top-level page calls as the program; any other page is remote.
  const char* uri = webkit_web_view_get_uri(window.view);
  Origin origin = uri != nullptr && isOwnPageUri(uri) ? Origin::Local : Origin::Remote;

  PageMessage& page = message.value();
  if (!sameKey(page.key, bridgeKey_)) {
    log("dropped a bridge message without the window's key (a sub-frame's, or a page's of another launch)");
    return;
  }
  InvokeRequest request;
  request.window = window.label;
  request.origin = origin;
  request.command = std::move(page.call.command);
  if (page.kind == PageMessage::Kind::invoke) {
    request.payload = std::move(page.call.args);
    const std::int64_t callId = page.id;
    std::string label = window.label;
    app_->invoke(std::move(request), [this, label, callId](Reply reply) {
      evaluate(label, "window.__obx_bridge && window.__obx_bridge.resolve(" + std::to_string(callId) + ", " +
                          (reply.ok ? "true" : "false") + ", " + scriptValue(reply.value) + ");");
    });
    return;
  }
  // The self-check probe reports to the log only: the page is not granted the event service.
  if (options_.selfCheck && page.call.args["event"] == "obx-bridge-self-check") {
    auto payload = page.call.args.find("payload");
    log("bridge self-check: " + (payload != page.call.args.end() ? payload->dump() : std::string("null")));
    return;
  }
  request.payload = std::move(page.call.args);
  app_->invoke(std::move(request), [this](Reply reply) {
    if (!reply.ok) log("a page's event was refused: " + reply.value.dump());
  });
}

}  // namespace obx::platform
