// The sanitizers' options, built into the unit tests of the host-asan build: its test preset, the
// test run and a run by hand all get the same. ASAN_OPTIONS and UBSAN_OPTIONS still add to them.

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1:strict_string_checks=1";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
