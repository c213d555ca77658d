// The program's entry point: the global logger, the configuration from the
// environment and the command line, and the chosen sub-command.
#pragma once

namespace kavex::commands {

// Runs the program and returns its exit status. Fatal failures end the
// process from inside.
int Main(int argc, char** argv);

}  // namespace kavex::commands
