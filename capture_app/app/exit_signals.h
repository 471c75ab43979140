// SIGTERM and SIGHUP (a logout, a service manager, a closed terminal) end
// the program as File > Exit does: open dialogs are cancelled, then the
// main frame's Exit command runs, so a recording is stopped and its file
// finished, the settings are written and the exit status is 0.
#pragma once

#include <functional>

namespace zorvcap {

// Installs the handlers. A signal that arrives before `onExit` can run is
// kept and acted on once the event loop runs. Call once, after the
// QApplication exists.
void EndOnExitSignals(std::function<void()> onExit);

}  // namespace zorvcap
