/*
 * Backs each large nonpaged block with its own memory file, mapped shared read/write, and recycles
 * freed files instead of recreating them. Poison fills freed pages and hides them from
 * AddressSanitizer. Put queues them in a bounded first-in, first-out quarantine, then moves the
 * oldest onto per-size reuse lists, or hands them back for Destroy once the byte limit would be
 * passed. Take pops the newest entry of an exact size, after which Unpoison reports the first byte
 * a late write changed. TakeAll empties both stages at shutdown.
 */
#include "platform/nt/pool_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KX_POISON_PAGES(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define KX_UNPOISON_PAGES(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
// Without AddressSanitizer these macros only evaluate their arguments, so every call site compiles
// unchanged.
#define KX_POISON_PAGES(address, bytes) ((void)(address), (void)(bytes))
#define KX_UNPOISON_PAGES(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace kalix::nt {

bool PoolPageCache::Create(SIZE_T pageBytes, PoolPages* pages) {
    const int fd = memfd_create("kx-nonpaged", MFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The file is sized before it is mapped. A failed ftruncate skips mmap and takes the same
    // cleanup path as a failed mapping, which closes the descriptor.
    void* address = ftruncate(fd, static_cast<off_t>(pageBytes)) == 0
                        ? mmap(nullptr, pageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                        : MAP_FAILED;
    if (address == MAP_FAILED) {
        close(fd);
        return false;
    }
    // A new mapping may reuse addresses the sanitizer still marks from an earlier one.
    KX_UNPOISON_PAGES(address, pageBytes);
    *pages = PoolPages{address, fd, pageBytes};
    return true;
}

void PoolPageCache::Destroy(const PoolPages& pages) {
    KX_UNPOISON_PAGES(pages.address, pages.pageBytes);
    munmap(pages.address, pages.pageBytes);
    close(pages.fd);
}

void PoolPageCache::Poison(const PoolPages& pages, unsigned char fill) {
    std::memset(pages.address, fill, pages.pageBytes);
    KX_POISON_PAGES(pages.address, pages.pageBytes);
}

SIZE_T PoolPageCache::Unpoison(const PoolPages& pages, unsigned char fill) {
    KX_UNPOISON_PAGES(pages.address, pages.pageBytes);
    const auto* bytes = static_cast<const unsigned char*>(pages.address);
    // The scan runs on every reuse, so it leans on the library's vectorised memcmp: when
    // the first line is all fill and every byte equals the one a line before it, every
    // byte is fill.
    constexpr SIZE_T kLine = 64;
    SIZE_T at = 0;
    while (at < kLine && bytes[at] == fill) {
        ++at;
    }
    // Example with 8192 bytes: bytes 0..63 are fill, and memcmp compares 0..8127 with 64..8191.
    // Each byte then equals the one 64 before it, so the result is 8192. If memcmp finds a
    // difference, the loop below resumes at 64 to find the exact offset.
    if (at == kLine && std::memcmp(bytes, bytes + kLine, pages.pageBytes - kLine) == 0) {
        return pages.pageBytes;
    }
    // Also reached when the first line already failed. With a stray byte at offset 10, at is 10,
    // this loop stops at once and 10 is returned.
    while (at < pages.pageBytes && bytes[at] == fill) {
        ++at;
    }
    return at;
}

PoolPageCache::PoolPageCache(size_t quarantineEntries, SIZE_T reuseBytes)
    : quarantineEntries_(quarantineEntries), reuseLimit_(reuseBytes) {}

bool PoolPageCache::Take(SIZE_T pageBytes, PoolCachedPages* taken) {
    auto it = reusable_.find(pageBytes);
    if (it == reusable_.end() || it->second.empty()) {
        return false;
    }
    *taken = it->second.back();
    it->second.pop_back();
    reusableBytes_ -= pageBytes;
    return true;
}

void PoolPageCache::Put(const PoolCachedPages& freed, std::vector<PoolPages>& release) {
    quarantine_.push_back(freed);
    while (quarantine_.size() > quarantineEntries_) {
        const PoolCachedPages oldest = quarantine_.front();
        quarantine_.pop_front();
        // With a 64 KiB limit, 60 KiB already reusable and an 8 KiB entry leaving quarantine, the
        // total of 68 KiB exceeds the limit, so that entry goes to release instead.
        if (reusableBytes_ + oldest.pages.pageBytes > reuseLimit_) {
            release.push_back(oldest.pages);
            continue;
        }
        reusable_[oldest.pages.pageBytes].push_back(oldest);
        reusableBytes_ += oldest.pages.pageBytes;
    }
}

void PoolPageCache::TakeAll(std::vector<PoolPages>& release) {
    for (const PoolCachedPages& entry : quarantine_) {
        release.push_back(entry.pages);
    }
    quarantine_.clear();
    for (auto& [pageBytes, entries] : reusable_) {
        for (const PoolCachedPages& entry : entries) {
            release.push_back(entry.pages);
        }
    }
    reusable_.clear();
    reusableBytes_ = 0;
}

} // namespace kalix::nt
