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
#include <mutex>
#include <string>

#include "platform/nt/ntbase.h"

namespace {

std::string g_stateFolder;

void StopKernel() {
    if (KxKernelRunning()) {
        KxKernelShutdown();
    }
    std::remove((g_stateFolder + "/kernel.log").c_str());
    rmdir(g_stateFolder.c_str());
}

// A kernel for the benchmarks that need one (pool, events): started once, in a folder
// of its own, ended when the program exits.
void EnsureKernel() {
    if (KxKernelRunning()) {
        return;
    }
    const char* base = std::getenv("TMPDIR");
    g_stateFolder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kx-nt-bench-XXXXXX";
    KxKernelConfig config;
    config.clock = KxClockKind::Virtual;
    std::string error;
    if (mkdtemp(g_stateFolder.data()) == nullptr) {
        std::abort();
    }
    config.stateFolder = g_stateFolder;
    if (KxKernelStart(config, error) != STATUS_SUCCESS) {
        std::abort();
    }
    std::atexit(StopKernel);
}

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
    EnsureKernel();
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    for (auto _ : state) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        KeClearEvent(&event);
    }
}
BENCHMARK(BM_NtSetEventNoWaiter);

void BM_NtPoolAllocateFree(benchmark::State& state) {
    EnsureKernel();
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

} // namespace
