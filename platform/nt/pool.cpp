/*
 * Implements the executive pool on the host heap, and on a memory file per block for nonpaged
 * blocks of a page or more. Each live block is recorded in one map under a single mutex, with a
 * byte total checked against the configured limit. Freeing moves the record into a bounded history
 * so a second free can be named, poisons the memory, and holds heap blocks in a quarantine before
 * the host frees them. Page-backed blocks are also indexed by address so an interior range can be
 * resolved and shared; shared pages go straight back to the host, the rest to a page cache checked
 * for stray writes on reuse. PoolStart sets the limit, and PoolRelease frees everything.
 */
#include "platform/nt/pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/nt/bugcheck.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/memory_internal.h"
#include "platform/nt/pool_pages.h"

namespace {

// malloc returns memory aligned for max_align_t, so this check gives heap blocks the 16-byte
// alignment the header promises.
static_assert(alignof(std::max_align_t) >= 16, "pool blocks must be 16-byte aligned");

constexpr UCHAR kFreshFill = 0xA5; // pool contents are undefined: never hand out zeroes by luck
constexpr UCHAR kFreedFill = 0xDD;
// Caps the freed history. Once a record is dropped, a second free of that block is reported as
// freeing an unallocated pointer.
constexpr size_t kMaxFreedRecords = 4096;
#ifdef KALIX_SANITIZED
constexpr size_t kQuarantine = 0; // the sanitizer has its own quarantine and catches late use
#else
// The number of freed heap blocks held back before the oldest is returned to the host heap.
constexpr size_t kQuarantine = 64;
#endif
// Page-backed blocks: the sanitizer does not track those pages, so they keep a quarantine
// of their own in every build. Reuse is bounded so that a burst of large blocks does not
// keep their memory forever.
constexpr size_t kPageQuarantine = 16;
// The byte bound of the page cache: 8 << 20 = 8 MiB.
constexpr SIZE_T kPageReuseBytes = 8u << 20;

using kalix::nt::PoolCachedPages;
using kalix::nt::PoolPageCache;
using kalix::nt::PoolPages;

// The record of one live block, or of a remembered freed one. driver is what KxRunningDriver
// returned at allocation.
struct Block {
    SIZE_T bytes;
    ULONG tag;
    POOL_TYPE type;
    const char* driver;
    int pagesFd = -1;    // page-backed block: its memory file; -1 for heap blocks
    bool shared = false; // its memory file was handed out for a second mapping
};

// All pool state; every field is read and written only with lock held.
struct Pool {
    std::mutex lock;
    std::unordered_map<const void*, Block> live;
    SIZE_T liveBytes = 0;
    // Zero until PoolStart, so every allocation fails before it.
    SIZE_T limitBytes = 0;
    // Freed blocks remembered so a second free is reported as such.
    std::unordered_map<const void*, Block> freed;
    std::deque<const void*> freedOrder;
    std::deque<void*> quarantine; // freed but not yet returned to the host heap
    // Page-backed blocks by address, to find the block that holds an interior range.
    std::map<const void*, SIZE_T> pageBlocks;
    // Freed page-backed blocks' memory files, for reuse.
    PoolPageCache pageCache{kPageQuarantine, kPageReuseBytes};
};

Pool g_pool;

bool IsPaged(POOL_TYPE type) {
    return type == PagedPool;
}

// The mask works for a power-of-two page size. With 4096-byte pages, 5000 becomes 8192 and 4096
// stays 4096.
SIZE_T RoundUpToPages(SIZE_T bytes) {
    return (bytes + kalix::nt::kPageSize - 1) & ~(kalix::nt::kPageSize - 1);
}

// Nonpaged blocks of a page or more live in a memory file of their own, so that the
// memory manager can map their pages a second time (into a process): kept pages of the
// same size when there are any, else new ones. nullptr when the host refuses.
void* AllocatePages(SIZE_T bytes, int* fd) {
    const SIZE_T pageBytes = RoundUpToPages(bytes);
    PoolCachedPages kept;
    bool reused;
    {
        std::lock_guard lock(g_pool.lock);
        // Only the cache lookup holds the pool lock; checking or creating pages runs without it.
        reused = g_pool.pageCache.Take(pageBytes, &kept);
    }
    PoolPages pages = kept.pages;
    // Reused pages are checked for their freed pattern first. A result short of the full page size
    // is reported as the byte at which the pages were written after the free.
    if (reused) {
        const SIZE_T written = PoolPageCache::Unpoison(pages, kFreedFill);
        if (written != pages.pageBytes) {
            char tag[5];
            KxTagText(kept.owner.tag, tag);
            KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "ExAllocatePoolWithTag",
                             "freed nonpaged pool block %p (tag '%s', %zu bytes, allocated by %s) was "
                             "written after it was freed (byte %zu)",
                             pages.address, tag, kept.owner.bytes,
                             kept.owner.driver != nullptr ? kept.owner.driver : "the kernel", written);
        }
    } else if (!PoolPageCache::Create(pageBytes, &pages)) {
        return nullptr;
    }
    *fd = pages.fd;
    return pages.address;
}

void ReleasePages(void* address, SIZE_T bytes, int fd) {
    // Destroy needs the mapped size, so the byte count is rounded exactly as at allocation.
    PoolPageCache::Destroy(PoolPages{address, fd, RoundUpToPages(bytes)});
}

void ReleaseAllPages(const std::vector<PoolPages>& release) {
    for (const PoolPages& pages : release) {
        PoolPageCache::Destroy(pages);
    }
}

// NonPagedPoolExecute has NonPagedPool's value and so prints as NonPagedPool.
const char* TypeName(POOL_TYPE type) {
    switch (type) {
    case NonPagedPool:
        return "NonPagedPool";
    case PagedPool:
        return "PagedPool";
    case NonPagedPoolNx:
        return "NonPagedPoolNx";
    }
    return "unknown pool";
}

std::string Describe(const Block& block) {
    char tag[5];
    KxTagText(block.tag, tag);
    char text[160];
    std::snprintf(text, sizeof text, "tag '%s', %zu bytes of %s, allocated by ", tag, block.bytes,
                  TypeName(block.type));
    return text + std::string(block.driver != nullptr ? block.driver : "the kernel");
}

void CheckType(POOL_TYPE type, const kalix::nt::Kernel& kernel) {
    if (type != NonPagedPool && type != PagedPool && type != NonPagedPoolNx) {
        KxBugCheckFormat(BAD_POOL_CALLER, "ExAllocatePoolWithTag", "unknown pool type %u",
                         static_cast<unsigned>(type));
    }
    const KxKernelConfig& config = kernel.config;
    if (type == NonPagedPoolNx && (config.osMajor < 6 || (config.osMajor == 6 && config.osMinor < 2))) {
        KxBugCheckFormat(
            BAD_POOL_CALLER, "ExAllocatePoolWithTag",
            "NonPagedPoolNx requested on Windows %u.%u, which has no non-executable pool (6.2 and later)",
            config.osMajor, config.osMinor);
    }
}

// Needs the pool lock held.
void RememberFreedLocked(const void* address, const Block& block) {
    // The order list may name an address twice (freed, reused, freed again); evicting
    // the older mention early only shortens how long that block is remembered.
    g_pool.freed.insert_or_assign(address, block);
    g_pool.freedOrder.push_back(address);
    while (g_pool.freedOrder.size() > kMaxFreedRecords) {
        g_pool.freed.erase(g_pool.freedOrder.front());
        g_pool.freedOrder.pop_front();
    }
}

// Bugchecks on an unknown address (naming a double free while the history still holds it), on an
// IRQL too high for the block's type, or on a tag mismatch when checkTag is set, releasing the
// lock before each. The freed memory then goes one of three ways: shared pages back to the host at
// once, other page-backed blocks poisoned into the page cache, and heap blocks poisoned and
// quarantined.
void FreeBlock(PVOID address, ULONG tag, bool checkTag, const char* service) {
    kalix::nt::RequireKernel(service);
    Block block;
    {
        std::unique_lock lock(g_pool.lock);
        auto it = g_pool.live.find(address);
        if (it == g_pool.live.end()) {
            auto freed = g_pool.freed.find(address);
            if (freed != g_pool.freed.end()) {
                lock.unlock();
                KxBugCheckFormat(BAD_POOL_CALLER, service, "pool block %p freed twice (%s)", address,
                                 Describe(freed->second).c_str());
            }
            lock.unlock();
            KxBugCheckFormat(BAD_POOL_CALLER, service, "freeing %p, which is not an allocated pool block%s",
                             address, address == nullptr ? " (a null pointer)" : "");
        }
        block = it->second;
        const KIRQL irql = KeGetCurrentIrql();
        const KIRQL limit = IsPaged(block.type) ? APC_LEVEL : DISPATCH_LEVEL;
        if (irql > limit) {
            lock.unlock();
            KxBugCheckFormat(BAD_POOL_CALLER, service, "%s block %p freed at %s (%s)", TypeName(block.type),
                             address, KxIrqlName(irql), Describe(block).c_str());
        }
        if (checkTag && tag != block.tag) {
            char given[5];
            KxTagText(tag, given);
            lock.unlock();
            KxBugCheckFormat(BAD_POOL_CALLER, service, "pool block %p freed with tag '%s' but it has %s",
                             address, given, Describe(block).c_str());
        }
        g_pool.live.erase(it);
        g_pool.liveBytes -= block.bytes;
        RememberFreedLocked(address, block);
        if (block.pagesFd >= 0) {
            g_pool.pageBlocks.erase(address);
            if (block.shared) {
                // A process may still map these pages: they go back to the host, never to
                // another block. Unmapped at once, so a late kernel access faults.
                lock.unlock();
                ReleasePages(address, block.bytes, block.pagesFd);
                return;
            }
            // Poisoned under the lock before caching, so AllocatePages can detect a later write
            // when it takes these pages.
            const PoolPages pages{address, block.pagesFd, RoundUpToPages(block.bytes)};
            PoolPageCache::Poison(pages, kFreedFill);
            std::vector<PoolPages> release;
            // Entries that Put pushes out come back in release and are destroyed after the lock is
            // dropped.
            g_pool.pageCache.Put(PoolCachedPages{pages, {block.bytes, block.tag, block.driver}}, release);
            lock.unlock();
            ReleaseAllPages(release);
            return;
        }
        // A late read of a freed heap block sees 0xDD bytes rather than stale data.
        std::memset(address, kFreedFill, block.bytes);
        // In sanitized builds kQuarantine is zero, so the host frees the block at once.
        if (kQuarantine == 0) {
            std::free(address);
            return;
        }
        // First in, first out: with 64 slots, the 65th free releases the oldest held block rather
        // than this one.
        g_pool.quarantine.push_back(address);
        if (g_pool.quarantine.size() <= kQuarantine) {
            return;
        }
        // address now names the oldest quarantined block, which the std::free below releases after
        // the lock is gone.
        address = g_pool.quarantine.front();
        g_pool.quarantine.pop_front();
    }
    std::free(address);
}

struct Usage {
    SIZE_T allocations = 0;
    SIZE_T bytes = 0;
};

void WriteUsage(const std::string& prefix, const Usage& usage) {
    kalix::nt::LogText("kernel", "INFO",
                       prefix + ": " + std::to_string(usage.allocations) + " allocation(s), " +
                           std::to_string(usage.bytes) + " bytes");
}

// With the pool lock held: the per-tag lines of the blocks `select` accepts.
template <typename Select> Usage ReportLocked(const std::string& title, Select select, bool perDriver) {
    // Ordered maps, so tag and driver lines come out sorted by name.
    std::map<std::string, Usage> byTag;
    std::map<std::string, Usage> byDriver;
    Usage total;
    for (const auto& [address, block] : g_pool.live) {
        if (!select(block)) {
            continue;
        }
        char tag[5];
        KxTagText(block.tag, tag);
        Usage& t = byTag[tag];
        Usage& d = byDriver[block.driver != nullptr ? block.driver : "(kernel)"];
        t.allocations++, d.allocations++, total.allocations++;
        t.bytes += block.bytes, d.bytes += block.bytes, total.bytes += block.bytes;
    }
    // With nothing selected, a single line is logged and the zero total is returned.
    if (total.allocations == 0) {
        kalix::nt::LogText("kernel", "INFO", title + ": no pool allocations outstanding");
        return total;
    }
    WriteUsage(title + ": outstanding", total);
    for (const auto& [tag, usage] : byTag) {
        WriteUsage("  tag '" + tag + "'", usage);
    }
    // KxPoolReportLeaks passes false, since its one driver's line would only repeat the total.
    if (perDriver) {
        for (const auto& [driver, usage] : byDriver) {
            WriteUsage("  driver " + driver, usage);
        }
    }
    return total;
}

} // namespace

namespace kalix::nt {

// Sets the limit every later allocation is checked against and zeroes the byte count; the live
// records are left as they are.
void PoolStart(const KxKernelConfig& config) {
    std::lock_guard lock(g_pool.lock);
    g_pool.limitBytes = config.poolLimitBytes;
    g_pool.liveBytes = 0;
}

// Logs every live block by tag and by driver, and returns the number of live blocks.
SIZE_T PoolReport() {
    std::lock_guard lock(g_pool.lock);
    return ReportLocked(
               "Pool leak report at shutdown", [](const Block&) { return true; }, true)
        .allocations;
}

// Returns every live, cached and quarantined block to the host and forgets all records, the freed
// history included. Page-backed live blocks are released through live, so clearing pageBlocks only
// drops their index.
void PoolRelease() {
    std::lock_guard lock(g_pool.lock);
    for (const auto& [address, block] : g_pool.live) {
        if (block.pagesFd >= 0) {
            ReleasePages(const_cast<void*>(address), block.bytes, block.pagesFd);
        } else {
            std::free(const_cast<void*>(address));
        }
    }
    g_pool.pageBlocks.clear();
    std::vector<PoolPages> release;
    g_pool.pageCache.TakeAll(release);
    ReleaseAllPages(release);
    for (void* address : g_pool.quarantine) {
        std::free(address);
    }
    g_pool.live.clear();
    g_pool.liveBytes = 0;
    g_pool.quarantine.clear();
    g_pool.freed.clear();
    g_pool.freedOrder.clear();
}

} // namespace kalix::nt

// Reads the low byte first, matching KX_TAG, so KX_TAG("None") reads back as "None". Bytes outside
// 0x20..0x7E become '?'.
void KxTagText(ULONG tag, char out[5]) {
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(tag >> (8 * i));
        out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    out[4] = '\0';
}

// Checks type, IRQL and size (each failure a bugcheck), then lets fault injection choose a
// failure. It then reserves the bytes against the limit before the host allocation, so concurrent
// callers cannot pass the limit together.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    const kalix::nt::Kernel& kernel = kalix::nt::RequireKernel("ExAllocatePoolWithTag");
    CheckType(type, kernel);
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > (IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL)) {
        KxBugCheckFormat(BAD_POOL_CALLER, "ExAllocatePoolWithTag", "%s allocated at %s", TypeName(type),
                         KxIrqlName(irql));
    }
    if (bytes == 0) {
        char text[5];
        KxTagText(tag, text);
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "ExAllocatePoolWithTag",
                         "allocating zero bytes (tag '%s')", text);
    }
    if (kalix::nt::FaultChoosesFailure(tag)) {
        return nullptr;
    }
    {
        std::lock_guard lock(g_pool.lock);
        // min keeps the subtraction from wrapping. With limit 100 and 120 live bytes the room is 0
        // and any request fails; with 60 live bytes, requests of up to 40 bytes pass.
        if (bytes > g_pool.limitBytes - std::min(g_pool.liveBytes, g_pool.limitBytes)) {
            return nullptr;
        }
        g_pool.liveBytes += bytes; // reserved before the host allocation, released on failure
    }
    int pagesFd = -1;
    // Nonpaged requests of at least a page get their own memory file; paged and smaller requests
    // use malloc.
    void* address =
        !IsPaged(type) && bytes >= kalix::nt::kPageSize ? AllocatePages(bytes, &pagesFd) : std::malloc(bytes);
    std::lock_guard lock(g_pool.lock);
    if (address == nullptr) {
        g_pool.liveBytes -= bytes;
        return nullptr;
    }
    std::memset(address, kFreshFill, bytes);
    g_pool.live.emplace(address, Block{bytes, tag, type, KxRunningDriver(), pagesFd});
    // The host may return a freed address, so the address is live again and its old freed record
    // is dropped.
    g_pool.freed.erase(address);
    if (pagesFd >= 0) {
        // Indexed by start address for PoolFindSharedPages.
        g_pool.pageBlocks.emplace(address, bytes);
    }
    return address;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
    return ExAllocatePoolWithTag(type, bytes, KX_UNTAGGED);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    // A zero tag skips the tag comparison.
    FreeBlock(block, tag, tag != 0, "ExFreePoolWithTag");
}

void ExFreePool(PVOID block) {
    FreeBlock(block, 0, false, "ExFreePool");
}

// Only the exact start of a live block matches; interior pointers and freed blocks give false.
bool KxPoolQuery(const void* block, KxPoolBlockInfo* info) {
    std::lock_guard lock(g_pool.lock);
    auto it = g_pool.live.find(block);
    if (it == g_pool.live.end()) {
        return false;
    }
    *info = KxPoolBlockInfo{it->second.type, it->second.bytes, it->second.tag, it->second.driver};
    return true;
}

// A linear scan over all live blocks.
SIZE_T KxPoolOutstanding(ULONG tag) {
    std::lock_guard lock(g_pool.lock);
    SIZE_T count = 0;
    for (const auto& [address, block] : g_pool.live) {
        count += block.tag == tag ? 1 : 0;
    }
    return count;
}

SIZE_T KxPoolOutstandingForDriver(std::string_view driver) {
    std::lock_guard lock(g_pool.lock);
    SIZE_T count = 0;
    for (const auto& [address, block] : g_pool.live) {
        // Compares by content, so blocks are matched by driver name rather than by pointer.
        count += block.driver != nullptr && driver == block.driver ? 1 : 0;
    }
    return count;
}

SIZE_T KxPoolOutstandingTotal() {
    std::lock_guard lock(g_pool.lock);
    return g_pool.live.size();
}

SIZE_T KxPoolOutstandingBytes() {
    std::lock_guard lock(g_pool.lock);
    return g_pool.liveBytes;
}

// Needs a running kernel at passive level. Lists only that driver's blocks, by tag, and returns
// their count.
SIZE_T KxPoolReportLeaks(std::string_view driver) {
    kalix::nt::RequireKernel("KxPoolReportLeaks");
    KxAssertPassive("KxPoolReportLeaks");
    std::lock_guard lock(g_pool.lock);
    const std::string name(driver);
    return ReportLocked(
               "Pool leak report for " + name,
               [&](const Block& block) { return block.driver != nullptr && name == block.driver; }, false)
        .allocations;
}

namespace kalix::nt {

// Finds the page-backed block that holds [address, address + bytes), duplicates its memory file
// descriptor and marks the block shared, so its pages are never reused. Example with 4096-byte
// pages: a 10000-byte block, address 5000 bytes in, 100 bytes: file offset 4096, length 8192 −
// 4096 = 4096, and 904 bytes into that mapping.
bool PoolFindSharedPages(const void* address, SIZE_T bytes, KxSharedPages* pages) {
    if (bytes == 0) {
        return false;
    }
    std::lock_guard lock(g_pool.lock);
    // upper_bound finds the first block that starts after address; only the block before it can
    // contain address.
    auto it = g_pool.pageBlocks.upper_bound(address);
    if (it == g_pool.pageBlocks.begin()) {
        return false;
    }
    --it;
    const auto start = reinterpret_cast<ULONG_PTR>(it->first);
    const auto first = reinterpret_cast<ULONG_PTR>(address);
    const SIZE_T offset = first - start;
    // Written as bytes > size − offset so that offset + bytes cannot overflow.
    if (offset >= it->second || bytes > it->second - offset) {
        return false;
    }
    Block& block = g_pool.live.at(it->first);
    // F_DUPFD_CLOEXEC gives the caller its own descriptor, closed on exec, while the block keeps
    // its original.
    const int fd = fcntl(block.pagesFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    block.shared = true;
    const SIZE_T pageOffset = offset & ~(kPageSize - 1);
    *pages = KxSharedPages{fd, pageOffset, RoundUpToPages(offset + bytes) - pageOffset, offset - pageOffset};
    return true;
}

} // namespace kalix::nt
