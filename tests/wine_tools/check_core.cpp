// Test-only: what every group of quorbit_check.exe shares: its clock and limits, its results, and text and files.
#include "check_core.h"

#include "cli_cases.h"
#include "launch.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstdio>

namespace {

// Set by start_clock from the monotonic tick count; since_check_started and time_left measure from
// it.
ULONGLONG check_started = 0;
// The limits stay 0 until start_clock is called, so time_left() answers 0 and limit_for() gives 0
// before then.
DWORD run_limit_ms = 0;
DWORD deadline_ms = 0;
// Only grows: note_run keeps the largest run it was given.
DWORD slowest_run_ms = 0;
// Null means there is no background work, which poll_background_work treats as already finished.
bool (*background_work)() = nullptr;

// In the order the checks end, which the work running side by side mixes.
std::vector<result> results;

// Position of a group in check_groups, used as the first sort key of judged_results and as the
// filter of count_figures.
int group_rank(const std::string& group)
{
    const std::size_t count = sizeof check_groups / sizeof check_groups[0];
    std::size_t rank = 0;
    while (rank < count && group != check_groups[rank])
        ++rank;
    // What the check did before any group (its set-up) comes first.
    return rank == count ? -1 : static_cast<int>(rank);
}

}  // namespace

// --- Time ------------------------------------------------------------------------------------------

void start_clock(DWORD one_run_ms, DWORD new_work_ms)
{
    check_started = GetTickCount64();
    run_limit_ms = one_run_ms;
    deadline_ms = new_work_ms;
}

DWORD run_limit()
{
    return run_limit_ms;
}

DWORD deadline()
{
    return deadline_ms;
}

ULONGLONG now_ms()
{
    return GetTickCount64();
}

DWORD since(ULONGLONG start)
{
    const ULONGLONG now = GetTickCount64();
    // Clamps to 0 rather than wrapping when start is not in the past.
    return now > start ? static_cast<DWORD>(now - start) : 0;
}

DWORD since_check_started()
{
    return since(check_started);
}

DWORD time_left()
{
    const DWORD spent = since(check_started);
    // For example, with a 600000 ms deadline, 601000 ms spent gives 0 instead of an unsigned wrap
    // to about 4.29 billion.
    return spent >= deadline_ms ? 0 : deadline_ms - spent;
}

DWORD limit_for(DWORD limit)
{
    // A limit of 5000 ms with 2000 ms left gives 2000. shortened(2000, 5000) then reports that the
    // deadline, not the run's own limit, set the wait.
    return limit < time_left() ? limit : time_left();
}

bool shortened(DWORD limit, DWORD own_limit)
{
    // The limit passed is only ever the own limit or something smaller, so "smaller" means the
    // deadline cut it.
    return limit < own_limit;
}

std::string cut_short(DWORD limit, DWORD own_limit)
{
    if (shortened(limit, own_limit))
        return "ended at the whole check's deadline (" + std::to_string(deadline_ms / 1000) + " s)";
    return "did not end within " + std::to_string(limit) + " ms, so it was ended, with all it started";
}

std::string within(DWORD limit, DWORD own_limit)
{
    if (shortened(limit, own_limit))
        return "before the whole check's deadline (" + std::to_string(deadline_ms / 1000) + " s)";
    return "within " + std::to_string(limit) + " ms";
}

std::string not_reached()
{
    return "not reached: the whole check's " + std::to_string(deadline_ms / 1000) + " s had run out";
}

void note_run(DWORD ms)
{
    if (ms > slowest_run_ms)
        slowest_run_ms = ms;
}

DWORD slowest_run()
{
    return slowest_run_ms;
}

void set_background_work(bool (*poll)())
{
    background_work = poll;
}

bool poll_background_work()
{
    // With no work set this answers true, the same as work that has nothing more to do.
    return background_work == nullptr || background_work();
}

bool wait_polling(HANDLE handle, DWORD ms)
{
    const ULONGLONG started = now_ms();
    for (;;) {
        // Polled before each wait, so the background work advances at least once every poll_ms.
        poll_background_work();
        const DWORD spent = since(started);
        // Time still left of ms, floored at 0. With ms 250 and poll_ms 100 the waits are 100, 100
        // and 50 ms. With ms 0 the handle is tested once without waiting.
        const DWORD step = ms - (spent < ms ? spent : ms);
        if (WaitForSingleObject(handle, step < poll_ms ? step : poll_ms) == WAIT_OBJECT_0)
            return true;
        // Checked after the wait, so a handle signalled in the last slice still counts as success.
        if (since(started) >= ms)
            return false;
    }
}

// --- Results ---------------------------------------------------------------------------------------

std::string group_of(const check_info& check)
{
    // With no dot, find gives npos and the whole id is the group.
    return check.id.substr(0, check.id.find('.'));
}

void report(const check_info& check, const finding& found, DWORD ms, std::size_t place)
{
    // next_place becomes the count of results so far. That places it after every earlier result of
    // its group once judged_results sorts by place. Judging fields start as ok against Windows
    // until judged_results fills them.
    results.push_back({check, found, ms, place == next_place ? results.size() : place, "", verdict::ok,
                       basis::windows, "", ""});
}

void report(const check_info& check, const std::string& failure, DWORD ms, std::size_t place)
{
    finding found;
    found.failure = failure;
    report(check, found, ms, place);
}

void report_unshown(const check_info& check, const std::string& why, std::size_t place)
{
    finding found;
    found.unshown = why;
    report(check, found, 0, place);
}

void note_last(const std::string& note)
{
    // Does nothing when no result has been reported yet.
    if (!results.empty())
        results.back().note = note;
}

void leave_out(const std::string& id)
{
    // Removes every result with this id, however many times it was reported.
    results.erase(std::remove_if(results.begin(), results.end(), [&id](const result& r) { return r.check.id == id; }),
                  results.end());
}

std::string unreported(const std::string& group, const std::vector<std::string>& ids)
{
    std::string missing;
    std::string repeated;
    for (const std::string& id : ids) {
        // Counts across all groups, so an id reported by another group also counts.
        const auto times = std::count_if(results.begin(), results.end(), [&id](const result& r) { return r.check.id == id; });
        if (times == 0)
            missing += " " + id;
        else if (times > 1)
            repeated += " " + id + " (" + std::to_string(times) + " times)";
    }
    std::string unknown;
    for (const result& r : results) {
        // The search of unknown keeps an id from being appended again when it was reported several
        // times.
        if (group_of(r.check) == group && std::find(ids.begin(), ids.end(), r.check.id) == ids.end() &&
            unknown.find(" " + r.check.id) == std::string::npos)
            unknown += " " + r.check.id;
    }
    std::string said;
    if (!missing.empty())
        said = "never reported:" + missing;
    if (!repeated.empty())
        said = joined(said, "reported more than once:" + repeated);
    if (!unknown.empty())
        said = joined(said, "reported, but no check of the group:" + unknown);
    // Each kind of fault is joined with "; " in the order missing, repeated, unknown.
    return said.empty() ? "" : "the " + group + " group: " + said;
}

std::vector<result> judged_results(const wine_differences::table& differences, const std::string& wine)
{
    // Sorts a copy, so results keeps its order of arrival and this can be called again.
    std::vector<result> ordered = results;
    // The sort is stable, so results of one group with equal places keep their order of arrival.
    std::stable_sort(ordered.begin(), ordered.end(), [](const result& a, const result& b) {
        const int rank_a = group_rank(group_of(a.check));
        const int rank_b = group_rank(group_of(b.check));
        return rank_a != rank_b ? rank_a < rank_b : a.place < b.place;
    });
    const int major = wine_differences::major_version(wine);
    for (result& r : ordered) {
        const wine_differences::declaration* d =
            wine.empty() ? nullptr : wine_differences::declared(differences, r.check.id, major);
        const wine_differences::judgement j = wine_differences::judge(r.found, d, wine);
        r.kind = j.kind;
        r.against = j.against;
        r.message = j.message;
        r.declared = d == nullptr ? "" : "line " + std::to_string(d->line) + ": " + d->aspect + " " + d->value + ", " + d->why;
    }
    return ordered;
}

figures count_figures(const std::vector<result>& results)
{
    figures f = {0, 0, 0, 0};
    for (const result& r : results) {
        // Skips results whose group is not in check_groups, the set-up's, so only the groups'
        // checks are counted.
        if (group_rank(group_of(r.check)) < 0)
            continue;
        if (r.check.of_host)
            ++f.host_probes;
        else
            ++(r.against == basis::windows ? f.against_windows : r.against == basis::declared ? f.against_wine : f.not_shown);
    }
    return f;
}

// --- Text ------------------------------------------------------------------------------------------

std::string hex_byte(unsigned char c)
{
    // "\xFF" and its terminator take 5 bytes, so 8 is enough.
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", c);
    return text;
}

std::string escaped(const std::string& bytes, std::initializer_list<std::pair<char, const char*>> table)
{
    std::string out;
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        // The table is searched first, so it can also rename printable bytes, such as '"' or '&'.
        const auto named = std::find_if(table.begin(), table.end(), [byte](const std::pair<char, const char*>& entry) {
            return entry.first == byte;
        });
        if (named != table.end())
            out += named->second;
        else if (c < 0x20 || c >= 0x7F)
            out += hex_byte(c);
        else
            out += byte;
    }
    return out;
}

std::string quoted(const std::string& bytes)
{
    return "\"" + escaped(bytes, {{'\r', "\\r"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\\', "\\\\"}, {'"', "\\\""}}) + "\"";
}

std::string difference(const std::string& got, const std::string& want)
{
    const std::size_t shown_bytes = 80;
    if (got.size() <= shown_bytes && want.size() <= shown_bytes)
        return quoted(got) + ", want " + quoted(want);
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    // Starts 16 bytes before the first difference. A difference at byte 40 shows bytes 24 to 103
    // of each, and one at byte 10 shows from byte 0.
    const std::size_t from = at > 16 ? at - 16 : 0;
    return "from byte " + std::to_string(from) + " (first difference at " + std::to_string(at) + ") " +
           quoted(got.substr(from, shown_bytes)) + " (" + std::to_string(got.size()) + " bytes), want " +
           quoted(want.substr(from, shown_bytes)) + " (" + std::to_string(want.size()) + " bytes)";
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string trimmed(const std::string& text)
{
    return cli_cases::trimmed(text);
}

std::string xml_escaped(const std::string& text)
{
    return escaped(text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}});
}

std::string lf_to_crlf(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a lone LF gains a CR: "a\r\nb\n" becomes "a\r\nb\r\n".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

std::string joined(const std::string& first, const std::string& second)
{
    if (first.empty())
        return second;
    return second.empty() ? first : first + "; " + second;
}

// --- Files and errors --------------------------------------------------------------------------------

bool read_bytes(const std::string& path, std::string* bytes)
{
    // Starts from empty, whatever the caller's string held.
    bytes->clear();
    return read_whole_file(path.c_str(), bytes);
}

bool write_bytes(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose runs even when the write fell short, so the file is closed on every path that opened
    // it.
    return std::fclose(file) == 0 && written;
}

std::string system_error(const char* what)
{
    // Takes GetLastError at the time of the call, so callers must build this before any other API
    // call can change it.
    return std::string(what) + ": error " + std::to_string(GetLastError());
}

// Through the system's own CryptoAPI provider for SHA-256 (PROV_RSA_AES, there since Windows XP SP3 and in
// Wine), so that the digest is the machine's, not a hand-made one's.
std::string file_sha256(const std::string& path, std::string* why)
{
    std::string bytes;
    if (!read_bytes(path, &bytes)) {
        *why = system_error(("read " + path).c_str());
        return "";
    }
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    BYTE digest[32];
    DWORD size = sizeof digest;
    // Each call runs only if the one before succeeded. The size check makes sure HP_HASHVAL filled
    // all 32 bytes.
    const bool hashed =
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == sizeof digest;
    if (!hashed)
        *why = system_error(("SHA-256 of " + path + " through CryptoAPI").c_str());
    if (hash != 0)
        CryptDestroyHash(hash);
    if (provider != 0)
        CryptReleaseContext(provider, 0);
    if (!hashed)
        return "";
    std::string hex;
    for (const BYTE b : digest) {
        char two[3];
        // Two lowercase digits per byte, giving 64 characters for the 32-byte digest.
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}
