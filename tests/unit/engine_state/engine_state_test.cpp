/*
 * Tests the engine state object with a fake engine behind its ops table. EngineStateCreate hands
 * the start operation a zeroed shared area with the status block at its end, and
 * EngineStateDestroy stops and tears the engine down, undoing any mappings and event references
 * still held. Status-block mappings are kept per slot and per process, keyed by process id. Calls
 * made for a process run inside KxProcessContextScope, so the state object sees that process as
 * the caller and resolves its handles. The fixture checks in TearDown that no pool with the
 * state's tag and no extra untagged pool remains.
 */
#include "engine/state/engine_state.h"

#include <tuple>
#include <vector>

#include "platform/nt/kernel.h"
#include "platform/nt/verifier.h"
#include "shared/shared_access.h"
#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {
namespace {

// Stands in for the engine: counts what the state object asks of it.
struct FakeEngine {
    // When this is not a success code, FakeStart returns it before recording anything or handing
    // out an engine.
    NTSTATUS startStatus = STATUS_SUCCESS;
    // The shared area the state object passed to start.
    UCHAR* sharedArea = nullptr;
    // Counts of calls to the save, stop and teardown operations, checked against the state's
    // lifecycle.
    int saves = 0;
    int stops = 0;
    int teardowns = 0;
};

// The fake stands where the streaming engine would; the state object only hands the
// pointer back to the fake's own operations.
FakeEngine* FakeOf(STREAM_ENGINE* engine) {
    return reinterpret_cast<FakeEngine*>(engine);
}

// Fails with startStatus. Otherwise it fills the status block as an engine would: latency 256,
// rate 48000, and selfAddress set to the block's kernel address. It then returns the fake itself
// as the engine, and the tests read these values back through the user mappings.
NTSTATUS FakeStart(void* context, ENGINE_STATE*, UCHAR* sharedArea, StatusBlock* statusBlock,
                   STREAM_ENGINE** engine) {
    auto* fake = static_cast<FakeEngine*>(context);
    if (!NT_SUCCESS(fake->startStatus)) {
        return fake->startStatus;
    }
    fake->sharedArea = sharedArea;
    StoreShared(statusBlock->latency, 256u);
    StoreShared(statusBlock->sampleRate, 48000u);
    StoreShared(statusBlock->selfAddress, reinterpret_cast<uint64_t>(statusBlock));
    *engine = reinterpret_cast<STREAM_ENGINE*>(fake);
    return STATUS_SUCCESS;
}
void FakeSave(STREAM_ENGINE* engine) {
    ++FakeOf(engine)->saves;
}
void FakeStop(STREAM_ENGINE* engine) {
    ++FakeOf(engine)->stops;
}
void FakeTeardown(STREAM_ENGINE* engine) {
    ++FakeOf(engine)->teardowns;
}

// The order is start, save, stop, teardown; the fifth entry is left null.
constexpr ENGINE_STATE_ENGINE_OPS kFakeOps{FakeStart, FakeSave, FakeStop, FakeTeardown, nullptr};

// Process ids are the keys that the per-process mapping lookups and releases take.
HANDLE Pid(PEPROCESS process) {
    return PsGetProcessId(process);
}

class EngineStateTest : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        // Taken before Create so TearDown can check the untagged count returns to it, which covers
        // untagged allocations such as the shared area's.
        untaggedBefore_ = KxPoolOutstanding(KX_UNTAGGED);
        // The context &engine_ is what FakeStart casts back to a FakeEngine.
        setup_ = ENGINE_STATE_SETUP{&kFakeOps, &engine_, NonPagedPoolNx, MdlMappingNoExecute};
    }
    void TearDown() override {
        // Also runs with state_ null, after DestroyNow or when Create was never called.
        EngineStateDestroy(state_);
        EXPECT_EQ(KxPoolOutstanding(kEngineStateTag), 0u);
        EXPECT_EQ(KxPoolOutstanding(KX_UNTAGGED), untaggedBefore_);
        ProcessTest::TearDown();
    }
    void Create() { ASSERT_EQ(EngineStateCreate(&setup_, &state_), STATUS_SUCCESS); }
    // Runs `body` as a request of `process`.
    template <typename F> void In(PEPROCESS process, F body) {
        // The scope makes process the current one while body runs, so handles and mappings resolve
        // in it.
        KxProcessContextScope scope(process);
        body();
    }
    // Maps slot as a request of process and returns the user address, which stays null if the map
    // fails.
    PVOID Map(PEPROCESS process, ULONG slot) {
        PVOID address = nullptr;
        In(process, [&] { EXPECT_EQ(EngineStateMapStatusBlock(state_, slot, &address), STATUS_SUCCESS); });
        return address;
    }
    HANDLE NewEvent(PEPROCESS process) {
        HANDLE handle = nullptr;
        EXPECT_EQ(KxProcessCreateEvent(process, FALSE, FALSE, &handle), STATUS_SUCCESS);
        return handle;
    }
    // References held on the event behind a handle, besides the handle's own.
    LONG_PTR ExtraReferences(PEPROCESS process, HANDLE handle) {
        // Referencing adds one and ObDereferenceObject returns the count after dropping it;
        // subtracting the handle's own leaves what others hold: 1 while the state holds the event,
        // 0 once it has let go.
        PVOID object = nullptr;
        EXPECT_EQ(
            KxProcessReferenceObjectByHandle(process, handle, 0, *ExEventObjectType, KernelMode, &object),
            STATUS_SUCCESS);
        LONG_PTR count = ObDereferenceObject(object);
        return count - 1; // the handle's
    }
    void DestroyNow() {
        // Nulls state_ so that TearDown's destroy does not act on the freed state.
        EngineStateDestroy(state_);
        state_ = nullptr;
    }

    FakeEngine engine_;
    ENGINE_STATE_SETUP setup_{};
    ENGINE_STATE* state_ = nullptr;
    SIZE_T untaggedBefore_ = 0;
};

TEST_F(EngineStateTest, FreshStateHasFreeSlotsAndAStatusBlockAtTheEndOfTheSharedArea) {
    Create();
    EXPECT_EQ(state_->sharedAreaBytes, kEngineSharedAreaBytes);
    EXPECT_EQ(engine_.sharedArea, state_->sharedArea);
    // The status block lies at a fixed offset from the start of the shared area.
    EXPECT_EQ(reinterpret_cast<UCHAR*>(state_->statusBlock), state_->sharedArea + 0xA8000);
    for (ULONG slot : {EngineMappingSlotA, EngineMappingSlotB}) {
        EXPECT_EQ(EngineStateMappingCount(state_, slot), 0u);
        EXPECT_EQ(EngineStateMappingHandle(state_, slot, Pid(client_)), 0u);
        EXPECT_EQ(EngineStateMappingAddress(state_, slot, Pid(client_)), nullptr);
    }
    for (ULONG slot : {EngineEventPanel, EngineEventPeriod, EngineEventRemoval}) {
        EXPECT_EQ(EngineStateEvent(state_, slot), nullptr);
    }
    EXPECT_EQ(EngineStateTakePendingError(state_), 0u);
    EXPECT_EQ(LoadShared(state_->statusBlock->asioLiveness), 0u);
    EXPECT_EQ(LoadShared(state_->statusBlock->deliveredHalf), 0u);
    // The rest of the area is zero even though new pool is not.
    for (ULONG i = 0; i < kEngineStatusBlockOffset; i += 4093) {
        ASSERT_EQ(state_->sharedArea[i], 0) << i;
    }
}

// Each case checks that a failed Create yields null, tears nothing down and leaks no pool.
TEST_F(EngineStateTest, FailedStartLeavesNothing) {
    struct Case {
        const char* what;
        NTSTATUS engineStatus;
        ULONG failTag;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"engine start fails", STATUS_DEVICE_NOT_CONNECTED, 0, STATUS_DEVICE_NOT_CONNECTED},
        {"state object allocation fails", STATUS_SUCCESS, kEngineStateTag, STATUS_INSUFFICIENT_RESOURCES},
        {"shared area allocation fails", STATUS_SUCCESS, KX_UNTAGGED, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine_ = FakeEngine{};
        engine_.startStatus = c.engineStatus;
        // Makes allocations with this tag fail; the fault is cleared right after Create so that
        // the checks and later tests allocate normally.
        if (c.failTag != 0) {
            KxVerifierFailTag(c.failTag, true);
        }
        // Non-null on entry, so the check below shows that Create writes null on failure.
        ENGINE_STATE* state = reinterpret_cast<ENGINE_STATE*>(1);
        EXPECT_EQ(EngineStateCreate(&setup_, &state), c.expected);
        KxVerifierClearAllocationFaults();
        EXPECT_EQ(state, nullptr);
        EXPECT_EQ(engine_.teardowns, 0);
        EXPECT_EQ(KxPoolOutstanding(kEngineStateTag), 0u);
        EXPECT_EQ(KxPoolOutstanding(KX_UNTAGGED), untaggedBefore_);
    }
}

TEST_F(EngineStateTest, SlotsAAndBShowTheSameStatusBlockBothWays) {
    Create();
    auto* a = static_cast<StatusBlock*>(Map(client_, EngineMappingSlotA));
    auto* b = static_cast<StatusBlock*>(Map(client_, EngineMappingSlotB));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each slot gives its own view at its own user address, neither of them the kernel address,
    // and the client then holds two mappings.
    EXPECT_NE(static_cast<void*>(a), static_cast<void*>(b));
    EXPECT_NE(static_cast<void*>(a), static_cast<void*>(state_->statusBlock));
    EXPECT_NE(EngineStateMappingHandle(state_, EngineMappingSlotA, Pid(client_)),
              EngineStateMappingHandle(state_, EngineMappingSlotB, Pid(client_)));
    EXPECT_EQ(KxProcessMappingCount(client_), 2u);

    // Writes on the kernel side show through both views.
    StoreShared(state_->statusBlock->deliveredHalf, 1u);
    StoreShared(state_->statusBlock->inputPeak[15], uint8_t{99});
    for (StatusBlock* view : {a, b}) {
        EXPECT_EQ(LoadShared(view->latency), 256u);
        EXPECT_EQ(LoadShared(view->deliveredHalf), 1u);
        EXPECT_EQ(LoadShared(view->inputPeak[15]), 99);
        // selfAddress holds what FakeStart wrote, the kernel address, in every view.
        EXPECT_EQ(LoadShared(view->selfAddress), reinterpret_cast<uint64_t>(state_->statusBlock));
    }
    StoreShared(a->asioLiveness, 7u); // the client's own field
    // A write through one view reaches the kernel block and the other view, so both views map the
    // same memory.
    EXPECT_EQ(LoadShared(state_->statusBlock->asioLiveness), 7u);
    EXPECT_EQ(LoadShared(b->asioLiveness), 7u);

    // Unmapping slot A for the client leaves only its slot B mapping.
    In(client_, [&] { EngineStateUnmapStatusBlock(state_, EngineMappingSlotA); });
    EXPECT_EQ(EngineStateMappingAddress(state_, EngineMappingSlotA, Pid(client_)), nullptr);
    EXPECT_EQ(KxProcessMappingCount(client_), 1u);
}

// Each process has its own mapping in a slot: a second map by the same process replaces
// (and undoes) its own, another process's map and unmap leave it alone.
TEST_F(EngineStateTest, EachProcessKeepsItsOwnMappingOfASlot) {
    Create();
    PEPROCESS other = NewProcess("other");
    Map(client_, EngineMappingSlotA);
    // A second map of the same slot by the same process.
    auto* again = static_cast<StatusBlock*>(Map(client_, EngineMappingSlotA));
    EXPECT_EQ(KxProcessMappingCount(client_), 1u) << "the first mapping was undone";
    auto* second = static_cast<StatusBlock*>(Map(other, EngineMappingSlotA));
    EXPECT_EQ(KxProcessMappingCount(client_), 1u);
    EXPECT_EQ(KxProcessMappingCount(other), 1u);
    // The slot holds one mapping per process.
    EXPECT_EQ(EngineStateMappingCount(state_, EngineMappingSlotA), 2u);
    EXPECT_EQ(EngineStateMappingAddress(state_, EngineMappingSlotA, Pid(client_)), again);
    EXPECT_EQ(EngineStateMappingAddress(state_, EngineMappingSlotA, Pid(other)), second);
    EXPECT_EQ(LoadShared(again->sampleRate), 48000u);
    EXPECT_EQ(LoadShared(second->sampleRate), 48000u);

    // True the first time; false once other has no mapping left in the slot.
    EXPECT_TRUE(EngineStateUnmapStatusBlockOf(state_, EngineMappingSlotA, Pid(other)));
    EXPECT_FALSE(EngineStateUnmapStatusBlockOf(state_, EngineMappingSlotA, Pid(other)));
    EXPECT_EQ(KxProcessMappingCount(other), 0u);
    EXPECT_EQ(EngineStateMappingAddress(state_, EngineMappingSlotA, Pid(client_)), again);
    // Maps again so that Destroy has two processes' mappings to undo.
    Map(other, EngineMappingSlotA);
    DestroyNow(); // from the test's own thread, attached to no process
    EXPECT_EQ(KxProcessMappingCount(client_), 0u);
    EXPECT_EQ(KxProcessMappingCount(other), 0u);
    EndProcess(other);
}

TEST_F(EngineStateTest, MappingFromTheSystemProcessFailsAndLeavesTheSlotAlone) {
    Create();
    PVOID first = Map(client_, EngineMappingSlotB);
    PVOID address = nullptr;
    // Without In, the call runs from the test thread in no client process. The map fails, the
    // address comes back null and the client's earlier mapping stays.
    EXPECT_EQ(EngineStateMapStatusBlock(state_, EngineMappingSlotB, &address), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(EngineStateMappingAddress(state_, EngineMappingSlotB, Pid(client_)), first);
    // Only slots A and B exist; index 2 is rejected.
    EXPECT_EQ(EngineStateMapStatusBlock(state_, 2, &address), STATUS_INVALID_PARAMETER);
}

TEST_F(EngineStateTest, StopNotificationSavesReleasesSlotBAndSignalsRemovalOnce) {
    Create();
    PEPROCESS other = NewProcess("other");
    Map(client_, EngineMappingSlotA);
    Map(client_, EngineMappingSlotB);
    Map(other, EngineMappingSlotB);
    HANDLE removal = NewEvent(client_);
    In(client_,
       [&] { EXPECT_EQ(EngineStateRegisterEvent(state_, EngineEventRemoval, removal), STATUS_SUCCESS); });

    // Calls save once, unmaps slot B in every process, keeps slot A and signals the removal event.
    EngineStateStopNotification(state_);
    EXPECT_EQ(engine_.saves, 1);
    EXPECT_EQ(EngineStateMappingCount(state_, EngineMappingSlotB), 0u) << "every process's";
    EXPECT_NE(EngineStateMappingAddress(state_, EngineMappingSlotA, Pid(client_)), nullptr);
    EXPECT_EQ(KxProcessMappingCount(client_), 1u);
    EXPECT_EQ(KxProcessMappingCount(other), 0u);
    EndProcess(other);
    // The event is signalled once: a zero-timeout wait succeeds and the next one times out.
    EXPECT_EQ(KxProcessWaitEvent(client_, removal, 0), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessWaitEvent(client_, removal, 0), STATUS_TIMEOUT);

    // Destroy then stops and tears down once each, undoes the remaining slot A mapping and drops
    // its reference on the removal event.
    DestroyNow();
    EXPECT_EQ(engine_.stops, 1);
    EXPECT_EQ(engine_.teardowns, 1);
    EXPECT_EQ(KxProcessMappingCount(client_), 0u);
    EXPECT_EQ(ExtraReferences(client_, removal), 0);
}

TEST_F(EngineStateTest, ARegistrationReplacesTheEventAndDropsTheOldReference) {
    Create();
    HANDLE first = NewEvent(client_);
    HANDLE second = NewEvent(client_);
    auto reg = [&](HANDLE handle) {
        NTSTATUS status = STATUS_SUCCESS;
        In(client_, [&] { status = EngineStateRegisterEvent(state_, EngineEventPeriod, handle); });
        return status;
    };
    EXPECT_EQ(reg(first), STATUS_SUCCESS);
    // A registration holds one reference; replacing it drops first's reference and takes one on
    // second.
    EXPECT_EQ(ExtraReferences(client_, first), 1);
    EXPECT_EQ(reg(second), STATUS_SUCCESS);
    EXPECT_EQ(ExtraReferences(client_, first), 0);
    EXPECT_EQ(ExtraReferences(client_, second), 1);

    // Signals only the event registered now.
    EngineStateSignalPeriodEvent(state_);
    EXPECT_EQ(KxProcessWaitEvent(client_, second, 0), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessWaitEvent(client_, first, 0), STATUS_TIMEOUT);

    // A handle that is not open says why and leaves the registered event in place.
    EXPECT_EQ(reg(reinterpret_cast<HANDLE>(0x7FF0)), STATUS_INVALID_HANDLE);
    EXPECT_NE(EngineStateEvent(state_, EngineEventPeriod), nullptr);
    EXPECT_EQ(ExtraReferences(client_, second), 1);
    EngineStateSignalPeriodEvent(state_);
    EXPECT_EQ(KxProcessWaitEvent(client_, second, 0), STATUS_SUCCESS);

    // Registering a null handle empties the slot and releases the event it held.
    EXPECT_EQ(reg(first), STATUS_SUCCESS);
    EXPECT_EQ(reg(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(EngineStateEvent(state_, EngineEventPeriod), nullptr);
    EXPECT_EQ(ExtraReferences(client_, first), 0);
}

TEST_F(EngineStateTest, EventHandlesAreLookedUpInTheCallersProcess) {
    Create();
    PEPROCESS other = NewProcess("other");
    HANDLE handle = NewEvent(client_);
    // The handle was opened in client_, so looked up in other's handle table it fails and the slot
    // stays empty.
    In(other, [&] { EXPECT_NE(EngineStateRegisterEvent(state_, EngineEventPanel, handle), STATUS_SUCCESS); });
    EXPECT_EQ(EngineStateEvent(state_, EngineEventPanel), nullptr);
    EndProcess(other);
}

TEST_F(EngineStateTest, AFailedRegistrationLeavesAnotherProgramsEventAndOwnership) {
    Create();
    PEPROCESS other = NewProcess("other");
    HANDLE mine = NewEvent(client_);
    In(client_,
       [&] { EXPECT_EQ(EngineStateRegisterEvent(state_, EngineEventPeriod, mine), STATUS_SUCCESS); });
    // A failed registration by other leaves the client's event registered.
    In(other, [&] {
        EXPECT_EQ(EngineStateRegisterEvent(state_, EngineEventPeriod, reinterpret_cast<HANDLE>(0x7FF0)),
                  STATUS_INVALID_HANDLE);
        // Not its registration: its end (or a release) must not clear the slot either.
        EXPECT_FALSE(EngineStateReleaseEventOf(state_, EngineEventPeriod, PsGetCurrentProcessId()));
    });
    // The client's event is still signalled, and the state still holds its single reference.
    EngineStateSignalPeriodEvent(state_);
    EXPECT_EQ(KxProcessWaitEvent(client_, mine, 0), STATUS_SUCCESS);
    EXPECT_EQ(ExtraReferences(client_, mine), 1);
    EndProcess(other);
}

TEST_F(EngineStateTest, DestroyUndoesMappingsOfAProcessThatAlreadyEnded) {
    Create();
    PEPROCESS other = NewProcess("other");
    Map(other, EngineMappingSlotA);
    HANDLE handle = NewEvent(other);
    In(other, [&] { EXPECT_EQ(EngineStateRegisterEvent(state_, EngineEventPanel, handle), STATUS_SUCCESS); });
    EndProcess(other); // its handle closes; the state object still holds the event and the process
    // Destroy must still undo everything held for the ended process; TearDown's pool checks then
    // show that none of it leaks.
    DestroyNow();
    EXPECT_EQ(engine_.teardowns, 1);
}

// Records direction*100+event, so a call for direction 1, event 6 shows as 106; the context
// carries the vector.
void CountCall(ULONG direction, ULONG event, ULONGLONG context) {
    auto* calls = reinterpret_cast<std::vector<uint64_t>*>(context);
    calls->push_back(direction * 100 + event);
}

TEST_F(EngineStateTest, CallbackEntriesAreCalledOnlyWhileEnabled) {
    Create();
    std::vector<uint64_t> calls;
    const auto context = reinterpret_cast<ULONGLONG>(&calls);
    // An entry is keyed by direction, a second index and event; this one is (1,3,6).
    EXPECT_EQ(EngineStateSetCallback(state_, 1, 3, 6, CountCall, context), STATUS_SUCCESS);
    EXPECT_EQ(EngineStateSetCallback(state_, 0, 5, 0, CountCall, context), STATUS_SUCCESS);
    // A context of 0 leaves the entry disabled, so it is never called.
    EXPECT_EQ(EngineStateSetCallback(state_, 1, 4, 6, CountCall, 0), STATUS_SUCCESS); // no context: disabled
    // Calls the enabled entries of direction 1; only (1,3,6) is enabled, which gives 106.
    EngineStateCallPeriodCallbacks(state_, 1);
    EXPECT_EQ(calls, (std::vector<uint64_t>{106}));
    // Entries sit in one array indexed (direction*16+second)*16+event: (1*16+3)*16+6 is 310.
    EXPECT_EQ(state_->callbacks[(1 * 16 + 3) * 16 + 6].enabled, 1);

    // A null function disables the entry. Direction 1 then calls nothing, and direction 0 calls
    // only (0,5,0), recorded as 0.
    EXPECT_EQ(EngineStateSetCallback(state_, 1, 3, 6, nullptr, 0), STATUS_SUCCESS);
    calls.clear();
    EngineStateCallPeriodCallbacks(state_, 1);
    EngineStateCallPeriodCallbacks(state_, 0);
    EXPECT_EQ(calls, (std::vector<uint64_t>{0}));

    // Direction must be below 2 and the other two indices below 16.
    for (auto [d, s, e] : {std::tuple{2u, 0u, 0u}, std::tuple{0u, 16u, 0u}, std::tuple{0u, 0u, 16u}}) {
        EXPECT_EQ(EngineStateSetCallback(state_, d, s, e, CountCall, context), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(EngineStateTest, PendingErrorIsReadAndCleared) {
    Create();
    // Set directly on the state; taking it returns the value and leaves 0 behind.
    state_->pendingError = 0xC0000001;
    EXPECT_EQ(EngineStateTakePendingError(state_), 0xC0000001u);
    EXPECT_EQ(EngineStateTakePendingError(state_), 0u);
}

} // namespace
} // namespace kalix::nt::test
