// EngineBindingCreate / EngineBindingRelease for the driver shell tests.
#include "tests/machine/driver_shell/fake_engine_binding.h"

namespace kalix::driver_shell_test {

namespace {

// The fake engine of one device start.
struct FakeInstance {
    // The device extension passed as engineContext at start; EngineBindingRelease reads it back to
    // record the main device's PnP state.
    MAIN_DEVICE_EXTENSION* extension;
};

// The fake stands where the streaming engine would; the state object only hands the
// pointer back to the fake's own operations.
STREAM_ENGINE* AsEngine(FakeInstance* fake) {
    return reinterpret_cast<STREAM_ENGINE*>(fake);
}

// Start callback of the engine ops. It counts one more live engine and hands back a heap
// FakeInstance as the engine pointer, which TeardownFake later deletes.
NTSTATUS StartFake(void* engineContext, ENGINE_STATE*, UCHAR*, kalix::StatusBlock*, STREAM_ENGINE** engine) {
    std::lock_guard<std::mutex> guard(Fake().lock);
    ++Fake().live;
    *engine = AsEngine(new FakeInstance{static_cast<MAIN_DEVICE_EXTENSION*>(engineContext)});
    return STATUS_SUCCESS;
}

void SaveFake(STREAM_ENGINE*) {
    std::lock_guard<std::mutex> guard(Fake().lock);
    ++Fake().saves;
}

void StopFake(STREAM_ENGINE*) {}

// Deletes the instance, then decrements live under the lock, so TearDown can check that no engine
// was left running.
void TeardownFake(STREAM_ENGINE* engine) {
    delete reinterpret_cast<FakeInstance*>(engine);
    std::lock_guard<std::mutex> guard(Fake().lock);
    ++Fake().teardowns;
    --Fake().live;
}

ENGINE_STATE_ENGINE_OPS FakeOps() {
    ENGINE_STATE_ENGINE_OPS ops{};
    ops.start = StartFake;
    ops.saveSettings = SaveFake;
    ops.stopAndClear = StopFake;
    ops.teardown = TeardownFake;
    return ops;
}

// Built once at static initialisation; every setup points at this table, so it outlives every
// state object made from it.
const ENGINE_STATE_ENGINE_OPS kFakeOps = FakeOps();

} // namespace

FakeEngine& Fake() {
    static FakeEngine fake;
    return fake;
}

// Clears every counter and fault; Boot calls it, and a test with several cases calls it again so
// each case counts from zero.
void ResetFakeEngine() {
    FakeEngine& fake = Fake();
    std::lock_guard<std::mutex> guard(fake.lock);
    fake.creates = fake.releases = fake.saves = fake.teardowns = fake.live = 0;
    fake.pnpStatesAtRelease.clear();
    fake.poolType = NonPagedPool;
    fake.mappingFlags = 0;
    fake.failCreate = false;
    fake.afterCreate = nullptr;
}

void ResetFakeEngineFaults() {
    std::lock_guard<std::mutex> guard(Fake().lock);
    Fake().failCreate = false;
    Fake().afterCreate = nullptr;
}

} // namespace kalix::driver_shell_test

using kalix::driver_shell_test::Fake;

NTSTATUS EngineBindingCreate(MAIN_DEVICE_EXTENSION* extension, POOL_TYPE poolType, ULONG mappingPriorityFlags,
                             ENGINE_STATE** state) {
    *state = nullptr;
    // Copied under the lock and run only after the lock is released, so the hook can touch Fake()
    // itself.
    std::function<void()> afterCreate;
    {
        std::lock_guard<std::mutex> guard(Fake().lock);
        ++Fake().creates;
        Fake().poolType = poolType;
        Fake().mappingFlags = mappingPriorityFlags;
        // The call is still counted, but no state object is made and *state stays null.
        if (Fake().failCreate) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        afterCreate = Fake().afterCreate;
    }
    ENGINE_STATE_SETUP setup{};
    setup.engineOps = &kalix::driver_shell_test::kFakeOps;
    setup.engineContext = extension;
    setup.poolType = poolType;
    setup.mappingPriorityFlags = mappingPriorityFlags;
    const NTSTATUS status = EngineStateCreate(&setup, state);
    if (NT_SUCCESS(status) && afterCreate) {
        afterCreate();
    }
    // Any failure of EngineStateCreate is reported as STATUS_INSUFFICIENT_RESOURCES, the same
    // status failCreate gives.
    return NT_SUCCESS(status) ? status : STATUS_INSUFFICIENT_RESOURCES;
}

void EngineBindingRelease(ENGINE_STATE* state) {
    if (state == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(Fake().lock);
        ++Fake().releases;
        // The state object's engine pointer is the FakeInstance made by StartFake, which leads
        // back to the main device's extension and its current pnpState.
        Fake().pnpStatesAtRelease.push_back(
            reinterpret_cast<kalix::driver_shell_test::FakeInstance*>(state->engine)->extension->pnpState);
    }
    // The stop notification comes before destroy; in the surprise removal test, one release comes
    // with one counted save.
    EngineStateStopNotification(state);
    EngineStateDestroy(state);
}
