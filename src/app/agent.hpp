#pragma once
// The process entry after the language runtime's own start-up.

namespace zavrik_agent {

// Builds the runtime and runs the start-up, then the shell's event loop, on the main thread.
int agent_main();

}  // namespace zavrik_agent
