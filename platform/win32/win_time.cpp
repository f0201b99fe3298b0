/*
 * Serves the multimedia clock calls. timeGetTime reads CLOCK_MONOTONIC and keeps only the low 32
 * bits of its milliseconds. timeBeginPeriod and timeEndPeriod only count requests per period, in a
 * map guarded by one mutex, and KxTimerPeriodRequests reads those counts.
 */
#include "platform/win32/win_time.h"

#include <time.h>

#include <map>
#include <mutex>

namespace {

constexpr UINT kLongestPeriod = 1000;

std::mutex g_periodsLock;
std::map<UINT, UINT> g_periodRequests;

} // namespace

DWORD timeGetTime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t milliseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The cast keeps the low 32 bits, so 4294967296 ms reads as 0 and the value wraps as the
    // header says.
    return static_cast<DWORD>(milliseconds);
}

MMRESULT timeBeginPeriod(UINT period) {
    if (period == 0 || period > kLongestPeriod) {
        return TIMERR_NOCANDO;
    }
    std::lock_guard<std::mutex> guard(g_periodsLock);
    ++g_periodRequests[period];
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period) {
    std::lock_guard<std::mutex> guard(g_periodsLock);
    const auto found = g_periodRequests.find(period);
    if (found == g_periodRequests.end()) {
        return TIMERR_NOCANDO;
    }
    // The entry is erased at zero, so a further timeEndPeriod of that period finds nothing and
    // fails instead of wrapping the count.
    if (--found->second == 0) {
        g_periodRequests.erase(found);
    }
    return TIMERR_NOERROR;
}

UINT KxTimerPeriodRequests(UINT period) {
    std::lock_guard<std::mutex> guard(g_periodsLock);
    const auto found = g_periodRequests.find(period);
    return found != g_periodRequests.end() ? found->second : 0;
}
