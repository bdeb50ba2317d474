#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <vector>

#include "core/result.h"
#include "desktop/types.h"

namespace ruzo::desktop {

// The native open dialogs: each one shown without blocking the loop and
// settled exactly once, by the user's answer or, at shutdown, by
// cancellation. Event-loop thread only; a worker waits on the promise.
class GtkDialogs {
 public:
  using Promise = std::promise<Result<DialogAnswer>>;

  ~GtkDialogs();

  void show(const OpenDialogOptions& options, const std::shared_ptr<Promise>& promise);
  // Settles every open dialog with `reason` and closes it.
  void cancel_all(const char* reason);

 private:
  struct DialogState;

  static void on_response(GtkNativeDialog* d, gint response, gpointer p);

  std::vector<std::shared_ptr<DialogState>> m_dialogs;
};

// A page's own dialog (alert, confirm, prompt, the leave-page question) as
// the program's message box rather than the web engine's, which is titled
// with the page's address and answers in English: titled with `parent`'s
// title, buttons "确定" and "取消", modal to `parent` alone (the other
// windows keep their pointer and keys, though pages sharing the asking
// page's web process wait for its answer as the engine makes them). It is
// shown without blocking the loop; the page gets the user's answer, or the
// cancelling one when its window goes first. Event-loop thread only.
void show_script_dialog(GtkWindow* parent, WebKitWebView* view, WebKitScriptDialog* dialog);

}  // namespace ruzo::desktop
