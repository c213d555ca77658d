/*
 * Hands the command line to helpers::Main and returns its exit code.
 */
#include "helpers/app.h"

int main(int argc, char** argv) { return kavex::helpers::Main(argc, argv); }
