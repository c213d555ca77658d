/*
 * Hands the process arguments to commands::Main and returns its result as exit status.
 */
#include "commands/app.h"

int main(int argc, char** argv) { return kavex::commands::Main(argc, argv); }
