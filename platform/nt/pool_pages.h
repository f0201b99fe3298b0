// Internal to the pool: the memory files behind nonpaged blocks of a page or more.
//
// Each such block is a memory file of its own so that its pages can be mapped a second
// time (into a process) without exposing any other block. Creating, sizing, mapping,
// unmapping and closing one costs tens of microseconds, so the pages of a freed block
// are kept and handed out again for a block of the same page count:
// - freed pages are poisoned (every byte the freed fill) and quarantined first, so a
//   late read sees the poison, and under AddressSanitizer any late access is reported;
// - pages leaving the quarantine wait on a reuse list; taking them checks the poison is
//   intact, which tells of a late write (the pool turns that into a bugcheck);
// - the lists are bounded; beyond that pages go back to the host.
// Pages that were ever handed to a process are never kept: the process may still map
// them. Not thread-safe: the pool calls it under its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <vector>

#include "platform/nt/ntdef.h"

namespace kalix::nt {

struct PoolPages {
    void* address = nullptr;
    int fd = -1;
    SIZE_T pageBytes = 0; // the memory file's size, whole pages
};

// What the pool remembers of the block that last used the pages, for a late-write report.
struct PoolPagesOwner {
    SIZE_T bytes = 0;
    ULONG tag = 0;
    const char* driver = nullptr;
};

struct PoolCachedPages {
    PoolPages pages;
    PoolPagesOwner owner;
};

class PoolPageCache {
public:
    // A new memory file of `pageBytes`, mapped read/write. false when the host refuses.
    static bool Create(SIZE_T pageBytes, PoolPages* pages);
    // Unmaps and closes. Any thread, no lock needed.
    static void Destroy(const PoolPages& pages);
    // Fills the pages with `fill` and makes them inaccessible to AddressSanitizer.
    static void Poison(const PoolPages& pages, unsigned char fill);
    // Makes taken pages accessible again and returns the offset of the first byte that is
    // not `fill` (a write after free), or pageBytes when the poison is intact.
    static SIZE_T Unpoison(const PoolPages& pages, unsigned char fill);

    // Limits: pages held in quarantine (before any reuse) and bytes on the reuse lists.
    PoolPageCache(size_t quarantineEntries, SIZE_T reuseBytes);

    // Kept pages of exactly `pageBytes` (false when there are none). The caller unpoisons
    // them outside the pool lock.
    bool Take(SIZE_T pageBytes, PoolCachedPages* taken);
    // Pages of a freed block, already poisoned. Pages pushed out past the limits land in
    // `release` for the caller to destroy outside the pool lock.
    void Put(const PoolCachedPages& freed, std::vector<PoolPages>& release);
    // Everything kept, for release at shutdown.
    void TakeAll(std::vector<PoolPages>& release);

    size_t Quarantined() const { return quarantine_.size(); }
    SIZE_T ReusableBytes() const { return reusableBytes_; }

private:
    size_t quarantineEntries_;
    SIZE_T reuseLimit_;
    std::deque<PoolCachedPages> quarantine_;
    std::map<SIZE_T, std::vector<PoolCachedPages>> reusable_; // by page bytes, last freed last
    SIZE_T reusableBytes_ = 0;
};

} // namespace kalix::nt
