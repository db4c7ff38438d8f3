// What the help changes in the user's console and puts back however it ends: the text attribute, the
// input mode, and the control handler and lock that guard them.
#include "console_session.h"

#include <atomic>

namespace {

// What the tool has changed in the user's console and must put back however it ends. The control
// handler reads these on a thread of the system's own, hence atomics. -1: no attribute kept.
std::atomic<int> kept_attribute(-1);
// The input mode that the caller had, the console input it was found on, and whether that console
// holds one of the tool's instead.
std::atomic<std::uint32_t> callers_input_mode(0);
std::atomic<sys::handle> changed_input(nullptr);
std::atomic<bool> input_mode_changed(false);
// Set once the console is put back for the status that the user chose.
std::atomic<bool> put_back_for_good(false);

// A tool that could not install its control handler changes no input mode at all: nothing could
// put it back if Ctrl+Break came meanwhile. The handler is asked for once, like the devices.
enum class handler_state { not_tried, installed, failed };
handler_state control_handler = handler_state::not_tried;

// The lock of the console's state. Its rules:
// - Every change the tool makes to the console's state (text attribute, input mode) is made under it,
//   and the main thread gives it back as soon as the change is made.
// - The control handler takes it for Ctrl+C, Ctrl+Break and close, puts the console back and never
//   gives it back while the help runs: the system ends the process right after, and no late change
//   from the main thread may land on the console before it does.
// - Once console_put_back_for_good has run, the handler takes it only to see that, and gives it back:
//   nothing of the tool's changes the console any more.
// - Logoff, shutdown and any event still unknown never take it: they end nothing in a service's
//   console process, and a lock kept for them would freeze the help at its next change.
// - console_session_release gives it back, for a host that runs the tool again in one process.
std::atomic_flag console_state_lock = ATOMIC_FLAG_INIT;

void take_console_state_lock()
{
    while (console_state_lock.test_and_set(std::memory_order_acquire))
        sys::sleep(1);
}

void give_back_console_state_lock()
{
    console_state_lock.clear(std::memory_order_release);
}

// The caller's input mode and the kept attribute back on the console; the lock is held.
void put_console_back()
{
    if (input_mode_changed)
        sys::set_console_mode(changed_input, callers_input_mode);
    input_mode_changed = false;
    const int attribute = kept_attribute;
    if (attribute >= 0)
        sys::set_console_text_attribute(sys::get_std_output(), static_cast<std::uint16_t>(attribute));
}

// Ctrl+C, Ctrl+Break or the console's window closed while the help runs: the system ends the
// process right after this, so the console is put back as the user had it first. Once the help
// has put it back itself and is ending with the user's status, the event is taken and the console
// left alone, so that a Ctrl+C or Ctrl+Break does not end the process with a status of the
// system's (after a close, Windows ends it whatever its handlers answer). Logoff, shutdown and any
// other event pass untouched.
bool on_console_control(std::uint32_t event)
{
    if (event != sys::ctrl_c_event && event != sys::ctrl_break_event && event != sys::ctrl_close_event)
        return false;
    take_console_state_lock();
    if (put_back_for_good) {
        give_back_console_state_lock();
        return true;
    }
    put_console_back();
    return false;
}

// Sets the input mode without taking the lock: the caller must hold it. The console holds one of the
// tool's modes while it differs from the caller's.
void set_input_mode_locked(sys::handle input, std::uint32_t mode)
{
    input_mode_changed = mode != callers_input_mode;
    changed_input = input;
    sys::set_console_mode(input, mode);
}

}  // namespace

bool install_control_handler()
{
    if (control_handler == handler_state::not_tried) {
        control_handler = sys::set_console_ctrl_handler(on_console_control, true) ? handler_state::installed
                                                                                   : handler_state::failed;
    }
    return control_handler == handler_state::installed;
}

void change_input_mode(sys::handle input, std::uint32_t found, std::uint32_t mode)
{
    take_console_state_lock();
    if (!input_mode_changed)
        callers_input_mode = found;
    set_input_mode_locked(input, mode);
    give_back_console_state_lock();
}

void restore_input_mode(sys::handle input, std::uint32_t mode)
{
    take_console_state_lock();
    set_input_mode_locked(input, mode);
    give_back_console_state_lock();
}

void console_set_attribute(short attribute)
{
    take_console_state_lock();
    sys::set_console_text_attribute(sys::get_std_output(), static_cast<std::uint16_t>(attribute));
    give_back_console_state_lock();
}

void console_keep_attribute()
{
    // The handler first: an event that comes before it ends the process as the system likes, and
    // the further off the tool's first change is, the surer that end comes before the change does.
    install_control_handler();
    sys::screen_buffer_info info;
    if (!sys::get_console_screen_buffer_info(sys::get_std_output(), &info))
        return;
    kept_attribute = info.attributes;
}

void console_put_back_for_good()
{
    take_console_state_lock();
    put_console_back();
    put_back_for_good = true;
    give_back_console_state_lock();
}

void console_session_release()
{
    if (control_handler == handler_state::installed)
        sys::set_console_ctrl_handler(on_console_control, false);
    control_handler = handler_state::not_tried;
    kept_attribute = -1;
    input_mode_changed = false;
    changed_input = nullptr;
    put_back_for_good = false;
    give_back_console_state_lock();
}
