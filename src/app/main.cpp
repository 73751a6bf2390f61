// The program entry only forwards to the application library.
#include "app/CommandLine.h"

int main(int argc, char** argv) { return deze::runCommandLine(argc, argv); }
