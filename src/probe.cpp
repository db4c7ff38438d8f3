// The WOW64 query, with IsWow64Process found at run time so that kernels without it still load us.
#include "probe.h"

#include "platform.h"

short wow64_probe()
{
    short answer = 0;
    sys::module kernel32 = sys::load_library("kernel32.dll");
    if (kernel32 == nullptr)
        return 0;

    sys::procedure is_wow64_process = sys::get_proc_address(kernel32, "IsWow64Process");
    if (is_wow64_process != nullptr) {
        std::int32_t flag = 0;
        if (sys::call_is_wow64_process(is_wow64_process, sys::get_current_process(), &flag))
            answer = static_cast<short>(static_cast<unsigned short>(flag & 0xFFFF));
    }

    sys::free_library(kernel32);
    return answer;
}
