// Pages of nonpaged pool as a memory file, so that memory the kernel allocated can be
// mapped a second time (into a process). The pool finds them; the memory manager maps
// them.
#pragma once

#include "platform/nt/ntdef.h"

// The pages of a page-backed nonpaged pool block that hold a byte range, as a memory
// file: mapping `pageBytes` of `fd` from `fileOffset` shows the same memory, the
// range starting `rangeOffset` bytes into that view.
struct KxSharedPages {
    int fd; // valid for the duration of the call that receives it
    SIZE_T fileOffset;
    SIZE_T pageBytes;
    SIZE_T rangeOffset;
};
