#include "desktop/gtk/gtk_dialogs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "desktop/gtk/gobject_ptr.h"

namespace ruzo::desktop {
namespace {

constexpr const char* OK_TEXT = "确定";
constexpr const char* CANCEL_TEXT = "取消";

void settle_promise(GtkDialogs::Promise& promise, Result<DialogAnswer> answer) {
  try {
    promise.set_value(std::move(answer));
  } catch (const std::future_error&) {
  }
}

// Extensions match in any letter case.
std::string any_case_pattern(const std::string& ext) {
  std::string pattern = "*.";
  for (char c : ext) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// One page dialog on screen. It holds the script dialog and its web view
// until the answer has gone back, since the web view's own answer handler
// touches the view. The answer goes back once, when the box is destroyed:
// with what the user chose, or unanswered (the box went with its window),
// which gives the page the cancelling answer (an alert returns, a confirm
// is false, a prompt null).
struct ScriptDialogState {
  WebKitScriptDialog* script;
  GObjectPtr<WebKitWebView> view;
  GtkWidget* entry = nullptr;

  ScriptDialogState(WebKitScriptDialog* dialog, WebKitWebView* web_view)
      : script(webkit_script_dialog_ref(dialog)),
        view(GObjectPtr<WebKitWebView>::share(web_view)) {}
  ~ScriptDialogState() {
    webkit_script_dialog_close(script);
    webkit_script_dialog_unref(script);
  }
  ScriptDialogState(const ScriptDialogState&) = delete;
  ScriptDialogState& operator=(const ScriptDialogState&) = delete;

  // Sets the user's choice; the destructor sends it.
  void answer(bool accepted) {
    switch (webkit_script_dialog_get_dialog_type(script)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // For the leave-page question, "确定" leaves.
        webkit_script_dialog_confirm_set_confirmed(script, accepted);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        webkit_script_dialog_prompt_set_text(
            script, accepted ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr);
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
  }

  static void on_response(GtkDialog* box, gint response, gpointer p) {
    static_cast<ScriptDialogState*>(p)->answer(response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(box));
  }
  // The box is gone: answered, or destroyed with its window.
  static void on_destroy(GtkWidget* box, gpointer p) {
    g_signal_handlers_disconnect_by_data(box, p);
    delete static_cast<ScriptDialogState*>(p);
  }
};

// A modal window grabs every window of its group. A window of ours has the
// default group, shared by all of them, until it gets one of its own here,
// so its dialog blocks it and no other.
GtkWindowGroup* own_group(GtkWindow* window) {
  if (!gtk_window_has_group(window)) {
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, window);  // the window keeps a reference
    g_object_unref(group);
  }
  return gtk_window_get_group(window);
}

}  // namespace

void show_script_dialog(GtkWindow* parent, WebKitWebView* view, WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const char* message = webkit_script_dialog_get_message(dialog);
  // A box of no message type: a screen reader names it by its title rather
  // than by a word for the type such as "Question".
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", message ? message : "");
  GtkWindow* window = GTK_WINDOW(box);
  const char* title = gtk_window_get_title(parent);
  gtk_window_set_title(window, title ? title : "");
  if (GdkPixbuf* icon = gtk_window_get_icon(parent)) gtk_window_set_icon(window, icon);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_group_add_window(own_group(parent), window);

  auto* state = new ScriptDialogState(dialog, view);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(box), CANCEL_TEXT, GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(box), OK_TEXT, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    state->entry = gtk_entry_new();
    const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(state->entry), text ? text : "");
    gtk_entry_set_activates_default(GTK_ENTRY(state->entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))),
                      state->entry);
    gtk_widget_show(state->entry);
  }
  g_signal_connect(box, "response", G_CALLBACK(&ScriptDialogState::on_response), state);
  g_signal_connect(box, "destroy", G_CALLBACK(&ScriptDialogState::on_destroy), state);
  gtk_window_present(window);
}

// One open dialog: answered by the user, or cancelled at shutdown.
struct GtkDialogs::DialogState {
  GtkDialogs* owner = nullptr;
  GtkFileChooserNative* dialog = nullptr;
  std::shared_ptr<Promise> promise;
  bool settled = false;

  void settle(Result<DialogAnswer> answer) {
    if (settled) return;
    settled = true;
    settle_promise(*promise, std::move(answer));
  }
};

GtkDialogs::~GtkDialogs() {
  cancel_all("event loop is not running");
}

void GtkDialogs::cancel_all(const char* reason) {
  auto dialogs = std::move(m_dialogs);
  m_dialogs.clear();
  for (const auto& state : dialogs) {
    state->settle(fail(reason));
    g_signal_handlers_disconnect_matched(state->dialog, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&GtkDialogs::on_response),
                                         nullptr);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(state->dialog));
    g_object_unref(state->dialog);
  }
}

void GtkDialogs::show(const OpenDialogOptions& options, const std::shared_ptr<Promise>& promise) {
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (!options.default_path.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(options.default_path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
    }
  }
  auto state = std::make_shared<DialogState>();
  state->owner = this;
  state->dialog = dialog;  // the reference `_new` gave; dropped in on_response or cancel_all
  state->promise = promise;
  m_dialogs.push_back(state);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(&GtkDialogs::on_response),
      new std::shared_ptr<DialogState>(state),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogState>*>(p); },
      GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDialogs::on_response(GtkNativeDialog* d, gint response, gpointer p) {
  std::shared_ptr<DialogState> state = *static_cast<std::shared_ptr<DialogState>*>(p);
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    answer = std::move(paths);
  }
  state->settle(std::move(answer));
  std::erase(state->owner->m_dialogs, state);
  g_object_unref(d);
}

}  // namespace ruzo::desktop
