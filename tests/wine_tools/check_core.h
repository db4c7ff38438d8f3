// Test-only: what every group of quorbit_check.exe shares: its clock and limits, its results, and text and files.
#ifndef QUORBIT_CHECK_CORE_H
#define QUORBIT_CHECK_CORE_H

#include "wine_differences.h"

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// --- Time: a monotonic clock, so that a machine whose wall clock steps cannot cut a run short ----------

// How often files and pipes are looked at while a wait goes on: under emulation each look costs processor
// time that Quorbit.exe's runs need.
const DWORD poll_ms = 100;

// Starts the check's clock with the limit of one run of Quorbit.exe and the time within which new work
// may start (its deadline).
void start_clock(DWORD one_run_ms, DWORD new_work_ms);
DWORD run_limit();
DWORD deadline();
ULONGLONG now_ms();
// Milliseconds since a moment that now_ms() gave.
DWORD since(ULONGLONG start);
DWORD since_check_started();
// What is left of the check's time; 0 once its deadline has passed.
DWORD time_left();
// A limit, cut to what is left of the check's time.
DWORD limit_for(DWORD limit);
// Whether a wait that was given `limit` (its own, or what was left of the check's time) was shortened by the
// whole check's deadline: then a wait that runs out says nothing of Quorbit.exe, and its finding says so.
bool shortened(DWORD limit, DWORD own_limit);
// Why a run that was given `limit` was ended.
std::string cut_short(DWORD limit, DWORD own_limit);
// "within N ms", or, when the check's deadline cut the wait short, that.
std::string within(DWORD limit, DWORD own_limit);
std::string not_reached();
// The slowest single run of Quorbit.exe so far, for the closing line.
void note_run(DWORD ms);
DWORD slowest_run();

// Work that goes on beside whatever the check waits for (the batch files' lanes): called between the
// waits of wait_polling, and true once it has nothing more to do.
void set_background_work(bool (*poll)());
bool poll_background_work();
// Waits up to ms for the handle, doing the background work meanwhile. True when it was signalled.
bool wait_polling(HANDLE handle, DWORD ms);

// --- Results ---------------------------------------------------------------------------------------

// What a check is, whatever it finds: its stable id, GROUP.NAME (the name of its JUnit testcase, and what
// tests/data/wine_differences.txt declares a difference for), what it checks in words, and what it touches.
struct check_info {
    std::string id;
    std::string title;
    std::string judges;  // what it compares, of: status output errors screen console-state input handles
    bool needs_console;
    // More properties where they tell checks apart: runs (Quorbit.exe's arguments), want-status (probe, the
    // probe's answer, or a number) and want-output (verbose, help, nothing or other).
    std::vector<std::pair<std::string, std::string>> more;
    // What it measures that a Wine may show otherwise: the aspects that a declaration may name for it.
    std::vector<std::string> aspects;
    // A probe of the host: it judges what Windows (or Wine) does, not Quorbit.exe, and is reported as such.
    bool of_host;
};

// The part of an id before its first dot.
std::string group_of(const check_info& check);

using wine_differences::aspect;
using wine_differences::basis;
using wine_differences::finding;
using wine_differences::verdict;

struct result {
    check_info check;
    finding found;
    DWORD ms;
    std::size_t place;  // its place in its group
    std::string note;   // where and how it ran (a console's geometry and host, say), or ""
    verdict kind;       // the verdict, once judged, and what it was judged against
    basis against;
    std::string message;
    std::string declared;  // the declaration of a difference that applied under this Wine, or ""
};

// The groups, in the order they are chosen by --only and reported.
const char* const check_groups[] = {"cli", "batch", "launch", "console", "pty"};

const std::size_t next_place = static_cast<std::size_t>(-1);
// place: where the check goes among those of its group; by default after those reported before it.
void report(const check_info& check, const finding& found, DWORD ms, std::size_t place = next_place);
// The same for a check whose only finding is what failed ("" when nothing did), with no wait cut short.
void report(const check_info& check, const std::string& failure, DWORD ms, std::size_t place = next_place);
// The check ran, or could not, and this host cannot show what it looks for: why, as measured. On Windows it is
// skipped; under Wine, only a declared difference lets it be.
void report_unshown(const check_info& check, const std::string& why, std::size_t place = next_place);
// Adds a note on where and how the check reported last ran, which the report prints beside its verdict.
void note_last(const std::string& note);
// Drops every result of the check from the report, as a check that stopped being reported would be missing from it
// (--leave-out, which shows that the run then fails).
void leave_out(const std::string& id);
// "" when each of ids, the checks of group, was reported exactly once and the group reported nothing else; else
// what was missing, repeated or unknown.
std::string unreported(const std::string& group, const std::vector<std::string>& ids);
// Every result so far, by group in the order of check_groups (setup first), and within a group by place, each
// judged: on Windows (wine "") as it came, under Wine against the declared differences.
std::vector<result> judged_results(const wine_differences::table& differences, const std::string& wine);

// How many checks of Quorbit.exe were judged against Windows' expectations, how many against a Wine's declared
// alternative, how many could not be shown here; and how many probes of the host there were.
struct figures {
    int against_windows;
    int against_wine;
    int not_shown;
    int host_probes;
};
figures count_figures(const std::vector<result>& results);

// --- Text ------------------------------------------------------------------------------------------

std::string hex_byte(unsigned char c);
// Bytes as printable ASCII: those the table names as it says, the other printable ones as they are, and
// the rest as \xNN.
std::string escaped(const std::string& bytes, std::initializer_list<std::pair<char, const char*>> table);
// Bytes as a quoted string: \r, \n, \t, \\, \" and \xNN for the rest of what is not printable.
std::string quoted(const std::string& bytes);
// What differs between two outputs: both whole when short, else from a little before the first difference.
std::string difference(const std::string& got, const std::string& want);
std::string replaced(std::string text, const std::string& from, const std::string& to);
std::string trimmed(const std::string& text);
std::string xml_escaped(const std::string& text);
std::string lf_to_crlf(const std::string& text);
// "a; b", leaving out what is empty.
std::string joined(const std::string& first, const std::string& second);

// --- Files and errors --------------------------------------------------------------------------------

bool read_bytes(const std::string& path, std::string* bytes);
bool write_bytes(const std::string& path, const std::string& bytes);
std::string system_error(const char* what);
// The SHA-256 of a file's bytes, as 64 lowercase hex digits (sha256sum's form); "" when it cannot be had,
// and then *why says which call failed.
std::string file_sha256(const std::string& path, std::string* why);

#endif
