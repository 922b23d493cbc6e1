#pragma once

#include <memory>

namespace drovane {

class Window;

// What a scripted run (the demo's windows, say) hands both programs through the environment:
//   DROVANE_EVENT_LOG         a file that receives one JSON line per session event the window
//                             shows ({"kind": …, "data": …}), after a first line of kind "window"
//                             with the on-screen centre [x, y] of each shown button by label and
//                             of each tab by its text (written again after a consent request and
//                             after each command), so that a script can click them;
//   DROVANE_SERVICE_KEY_FILE  (panel) a key file loaded at start as if chosen in "Wczytaj klucz";
//   DROVANE_SESSION_CODE      (panel) the session code typed into the code entry;
//   DROVANE_FILES_FOLDER      (panel) where the service tools' file dialogs start;
//   DROVANE_WINDOW_POSITION   "x,y": where the window's top-left corner is placed on the screen.
// A panel given a key that loads and a code connects at once: nothing is left to type. The
// returned object keeps the event log open; it must not outlive the window.
std::shared_ptr<void> follow_scripted_run(Window& window);

}  // namespace drovane
