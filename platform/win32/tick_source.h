// The clock behind GetTickCount and the window timers. By default it is the real
// monotonic clock. A test installs a KxVirtualTickSource: from then on ticks move only
// when the test advances them, timers fall due exactly at the advanced tick, and a
// thread blocked in GetMessageW waiting for a timer wakes when an advance makes it due.
// Cross-process and cross-thread send time-outs always run on the real clock.
#pragma once

#include "platform/win32/win_types.h"

class KxVirtualTickSource {
public:
    // Installs the source for the whole process, starting at `startMs`. At most one
    // is installed at a time (a second one is a programming error and aborts).
    explicit KxVirtualTickSource(ULONGLONG startMs = 0);
    // Reinstalls the real clock.
    ~KxVirtualTickSource();
    KxVirtualTickSource(const KxVirtualTickSource&) = delete;
    KxVirtualTickSource& operator=(const KxVirtualTickSource&) = delete;

    // Any thread. Moves the ticks forward and wakes every message queue so that
    // threads waiting for a timer look again.
    void Advance(ULONGLONG ms);
    ULONGLONG Now() const;
};
