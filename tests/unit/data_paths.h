// Where the unit tests find the tree's data files: tests/data/help_screen.txt, tests/e2e/cli_cases.txt and
// tests/data/wine_differences.txt.
#ifndef QUORBIT_DATA_PATHS_H
#define QUORBIT_DATA_PATHS_H

extern const char* const help_screen_path;
extern const char* const cli_cases_path;
extern const char* const wine_differences_path;

#endif
