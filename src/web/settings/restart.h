#pragma once
// Restarting the program so that newly stored model paths take effect.
#include "core/interfaces/app.h"

namespace settings_page {

// Runs the application's normal shutdown (Close) and replaces the process
// with the program at the path it was started from (read at start-up, so an
// upgrade that replaced the file runs the new one), with the same argument
// list and environment.
// Close runs on the user interface's own thread (the desktop window's, once
// its loop runs; without a window, on the caller); if that thread does not
// get to it within 20 s the process is replaced without Close.
// Every descriptor above 2 is made close-on-exec first, so the listening
// socket and the store's lock are gone when the new image starts. Never
// returns; a failed exec ends the process with status 1.
[[noreturn]] void RestartProcess(core::App& app);

}  // namespace settings_page
