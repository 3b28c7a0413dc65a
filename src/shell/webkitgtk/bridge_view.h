// The bridge on a WebKitGTK view: the relay and the message handler.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/runtime.h"

namespace taruss {

// Installs the relay and the handler on the content manager of `view`, the
// view of the window `main`. Call before the view loads anything.
void install_bridge(WebKitWebView* view, WebKitUserContentManager* content, DispatchFn dispatch);

}  // namespace taruss
