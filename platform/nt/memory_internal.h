// Internal to the kernel substitute: what the pool offers the memory manager so that
// nonpaged memory can be mapped a second time, into a process.
#pragma once

#include "platform/nt/shared_pages.h"

namespace kalix::nt {

constexpr SIZE_T kPageSize = 4096;

// Fills *pages with the whole pages that hold [address, address + bytes), when that
// range is not empty and lies wholly within one live page-backed nonpaged block (one
// of at least a page). pages->fd is a duplicate the caller closes. Any thread; takes
// the pool lock.
bool PoolFindSharedPages(const void* address, SIZE_T bytes, KxSharedPages* pages);

} // namespace kalix::nt
