// The data files' paths in this tree: the one file of the unit tests compiled with them, so that every other file
// compiles to the same bytes in any clone, and a fresh clone takes those from the compiler cache.
#include "data_paths.h"

const char* const help_screen_path = QUORBIT_HELP_SCREEN;
const char* const cli_cases_path = QUORBIT_CLI_CASES;
const char* const wine_differences_path = QUORBIT_WINE_DIFFERENCES;
