#pragma once
// The program's command line: one-shot commands, or a run handed to Application.

namespace deze {

// Sets up the default logger, parses the command line and runs it; returns the exit code.
int runCommandLine(int argc, char** argv);

// The default console logger on standard error ("reveruroz", colour when a terminal).
void installDefaultLogger();

}  // namespace deze
