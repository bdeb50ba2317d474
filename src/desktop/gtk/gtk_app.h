#pragma once

#include <memory>

#include "core/result.h"
#include "desktop/app.h"
#include "desktop/app_config.h"

namespace ruzo::desktop {

// The GTK 3 + WebKitGTK backend. Opens the display (X11 unless GDK_BACKEND
// says otherwise) and sets up the web context with the three schemes. Fails
// when no display can be opened. Main thread only; the App it returns is
// then driven through `run` on that same thread.
Result<std::unique_ptr<App>> make_gtk_app(AppConfig config);

// make_gtk_app's error when no display could be opened.
inline constexpr const char* NO_DISPLAY_TEXT = "cannot open a display";

}  // namespace ruzo::desktop
