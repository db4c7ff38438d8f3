// Test-only: another program called find.exe, as Git for Windows and MSYS put one first on PATH: it takes
// its arguments for paths to search, finds none, says so on standard error and fails, as theirs does.
#include <cstdio>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        std::fprintf(stderr, "find: '%s': No such file or directory\n", argv[i]);
    return 1;
}
