/*
 * Shows GTK native file choosers without blocking the loop and settles each caller's promise once.
 * show builds the dialog from the options, records a DialogState in m_dialogs and connects
 * on_response with a heap copy of the state's shared pointer, which GLib frees with the handler.
 * on_response settles with the chosen paths, or the default answer for any other response, and
 * drops the state; cancel_all settles the remaining dialogs with an error and destroys them.
 */
#include "desktop/gtk/gtk_dialogs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

namespace ruzo::desktop {
namespace {

// A promise already satisfied throws future_error; it is swallowed so a late settlement does
// nothing.
void settle_promise(GtkDialogs::Promise& promise, Result<DialogAnswer> answer) {
  try {
    promise.set_value(std::move(answer));
  } catch (const std::future_error&) {
  }
}

// Extensions match in any letter case.
std::string any_case_pattern(const std::string& ext) {
  // For "png" this yields "*.[pP][nN][gG]"; digits, dots and other non-letters are copied
  // unchanged.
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

}  // namespace

// One open dialog: answered by the user, or cancelled at shutdown.
struct GtkDialogs::DialogState {
  GtkDialogs* owner = nullptr;
  GtkFileChooserNative* dialog = nullptr;
  std::shared_ptr<Promise> promise;
  // Set on the first settlement so a later one is ignored.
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
  // Moved out first so the vector is empty while its dialogs are settled and destroyed.
  auto dialogs = std::move(m_dialogs);
  m_dialogs.clear();
  for (const auto& state : dialogs) {
    state->settle(fail(reason));
    // Disconnecting before destroy keeps on_response from running for this dialog, which would
    // settle, erase and unref it a second time.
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
      // An extension of "*" matches every file; the others become case-insensitive patterns.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (!options.default_path.empty()) {
    std::error_code ec;
    // An existing directory becomes the current folder; anything else, including a missing path or
    // a failed check, is preselected as a file name.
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
  // Non-modal, so other windows stay usable while it is open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDialogs::on_response(GtkNativeDialog* d, gint response, gpointer p) {
  // A copy, so the state stays alive after it is erased from m_dialogs below.
  std::shared_ptr<DialogState> state = *static_cast<std::shared_ptr<DialogState>*>(p);
  DialogAnswer answer;
  // Cancel, close or any other response leaves the answer default-constructed rather than an
  // error.
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      // The list and its strings are owned by the caller, so each name is freed after it is
      // copied.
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
