// Cost of the kernel substitute's hot-path primitives (completion routines take a spin
// lock and use interlocked counts on every transfer), each beside the plain host
// operation it wraps, so the verifier's overhead reads as a ratio. One thread: the
// figures are the operations' own cost without contention.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/nt/ntbase.h"

namespace {

// A kernel of its own, in a folder of its own, for one benchmark that needs one (pool,
// events): started when the benchmark starts and shut down when it ends, so the
// benchmarks after it in this process can start theirs.
class ScopedKernel {
public:
    ScopedKernel() {
        const char* base = std::getenv("TMPDIR");
        folder_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kx-nt-bench-XXXXXX";
        if (mkdtemp(folder_.data()) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        KxKernelConfig config;
        config.clock = KxClockKind::Virtual;
        config.stateFolder = folder_;
        running_ = KxKernelStart(config, error_) == STATUS_SUCCESS;
    }
    ~ScopedKernel() {
        if (running_) {
            KxKernelShutdown();
        }
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }
    ScopedKernel(const ScopedKernel&) = delete;
    ScopedKernel& operator=(const ScopedKernel&) = delete;

    // False (the benchmark skipped with the reason) when the kernel did not start.
    bool Running(benchmark::State& state) const {
        if (!running_) {
            state.SkipWithError(("no kernel: " + error_).c_str());
        }
        return running_;
    }

private:
    std::string folder_;
    std::string error_;
    bool running_ = false;
};

void BM_NtSpinLockAcquireRelease(benchmark::State& state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        benchmark::ClobberMemory();
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_NtSpinLockAcquireRelease);

void BM_NtSpinLockAtDpcLevel(benchmark::State& state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : state) {
        KeAcquireSpinLockAtDpcLevel(&lock);
        benchmark::ClobberMemory();
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    KeLowerIrql(old);
}
BENCHMARK(BM_NtSpinLockAtDpcLevel);

void BM_NtHostMutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_NtHostMutexLockUnlock);

void BM_NtInterlockedIncrement(benchmark::State& state) {
    volatile LONG counter = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(InterlockedIncrement(&counter));
    }
}
BENCHMARK(BM_NtInterlockedIncrement);

void BM_NtHostAtomicIncrement(benchmark::State& state) {
    std::atomic<LONG> counter{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter.fetch_add(1) + 1);
    }
}
BENCHMARK(BM_NtHostAtomicIncrement);

void BM_NtSetEventNoWaiter(benchmark::State& state) {
    ScopedKernel kernel;
    if (!kernel.Running(state)) {
        return;
    }
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    for (auto _ : state) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        KeClearEvent(&event);
    }
}
BENCHMARK(BM_NtSetEventNoWaiter);

void BM_NtPoolAllocateFree(benchmark::State& state) {
    ScopedKernel kernel;
    if (!kernel.Running(state)) {
        return;
    }
    const auto bytes = static_cast<SIZE_T>(state.range(0));
    for (auto _ : state) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, KX_TAG("Bnch"));
        benchmark::DoNotOptimize(block);
        ExFreePoolWithTag(block, KX_TAG("Bnch"));
    }
}
BENCHMARK(BM_NtPoolAllocateFree)->Arg(64)->Arg(4096)->Arg(16384);

void BM_NtHostMallocFree(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = std::malloc(bytes);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}
BENCHMARK(BM_NtHostMallocFree)->Arg(64)->Arg(4096)->Arg(16384);

// The least any allocator that hands out filled blocks costs: malloc, one fill of the
// bytes through the library's memset (out of the compiler's sight, as the pool's is), free.
// The pool makes three passes over a block of a page or more (fill, poison at free, the
// poison's check at reuse) and two over a smaller one.
void BM_NtHostMallocFillFree(benchmark::State& state) {
    static void* (*volatile const fill)(void*, int, size_t) = &std::memset;
    const auto bytes = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = std::malloc(bytes);
        fill(block, 0xA5, bytes);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}
BENCHMARK(BM_NtHostMallocFillFree)->Arg(64)->Arg(4096)->Arg(16384);

} // namespace
