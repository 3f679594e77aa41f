#pragma once
// The webview application framework over WebKitGTK 4.1 and GTK 3: application, state registry,
// windows, local pages from an asset resolver, the page bridge (commands and events), the
// framework's own page operations behind a grant hook, and the four services.
//
// Threads: the thread that calls App::run() runs the GTK main loop (the event-loop thread).
// Unless a declaration says otherwise, every member may be called from any thread; work that
// must happen on the event-loop thread is handed to it.
//
// This header gathers the small ones below; include it, or one of them where that is all you need.
#include "platform/webview/app.hpp"
#include "platform/webview/errors.hpp"
#include "platform/webview/grants.hpp"
#include "platform/webview/invocation.hpp"
#include "platform/webview/services.hpp"
#include "platform/webview/types.hpp"
#include "platform/webview/window.hpp"
