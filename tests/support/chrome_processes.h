// Ending the Chrome a test started, so that nothing of it outlives the test's folder.
#pragma once

namespace tallyo::test {

// Whether the process runs: false once it is gone, and for a zombie, which has let go of its files.
bool process_alive(long long pid);

// Ends the browser process `pid` with all of its helper processes, and waits until they are gone.
void end_process_tree(long pid);

// Ends the debug Chrome a test started on `port` the same way.
void end_debug_chrome(int port);

}  // namespace tallyo::test
