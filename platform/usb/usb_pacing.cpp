#include "platform/usb/usb_pacing.h"

namespace {

LONGLONG FramesToTime(ULONGLONG frames, ULONG framesPerSecond) {
    if (framesPerSecond == 0) {
        return 0;
    }
    // 128-bit product: long runs at high rates must not overflow.
    const unsigned __int128 ticks = static_cast<unsigned __int128>(frames) * 10000000u / framesPerSecond;
    return static_cast<LONGLONG>(ticks);
}

} // namespace

LONGLONG KxUsbScheduleNext(KxUsbEndpointSchedule& schedule, LONGLONG now, ULONG frames, ULONG framesPerSecond,
                           bool restart) {
    const LONGLONG last = schedule.anchor + FramesToTime(schedule.framesSoFar, schedule.framesPerSecond);
    if (schedule.framesPerSecond == 0 || (restart && last < now)) {
        if (schedule.framesPerSecond != 0) {
            schedule.gaps++;
            schedule.gapTime += now - last;
        }
        schedule.anchor = now;
        schedule.framesSoFar = 0;
        schedule.framesPerSecond = framesPerSecond;
    } else if (framesPerSecond != schedule.framesPerSecond) {
        schedule.anchor = last > now ? last : now;
        schedule.framesSoFar = 0;
        schedule.framesPerSecond = framesPerSecond;
    }
    schedule.framesSoFar += frames;
    return schedule.anchor + FramesToTime(schedule.framesSoFar, schedule.framesPerSecond);
}
