#pragma once

#include <gtk/gtk.h>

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

}  // namespace ruzo::desktop
