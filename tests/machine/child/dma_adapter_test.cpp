// The static DMA adapter: common buffers and adapter channels from nonpaged pool with
// their tags, the execution routine, and releases that never free the wrong block.
#include "platform/nt/kernel.h"
#include "platform/nt/verifier.h"
#include "tests/machine/child/child_fixture.h"

namespace kalix::child_test {
namespace {

// Pool tags for the adapter's common buffers and map-register blocks. TearDown requires that no
// block under either tag is still outstanding, and the failure test injects allocation faults by
// these tags.
constexpr ULONG kCommonTag = KX_TAG("Qe11");
constexpr ULONG kMapRegisterTag = KX_TAG("Qe22");

// Records what the execution routine received. calls counts the invocations, so a test can tell a
// routine that never ran (0) from one that ran once.
struct ExecutionCall {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    PIRP irp = nullptr;
    PVOID mapRegisterBase = nullptr;
};

// The execution routine given to AllocateAdapterChannel. context is the ExecutionCall the test
// passed. Returning KeepObject keeps the channel held until the test calls FreeAdapterChannel.
IO_ALLOCATION_ACTION RecordExecution(PDEVICE_OBJECT device, PIRP irp, PVOID mapRegisterBase, PVOID context) {
    auto* call = static_cast<ExecutionCall*>(context);
    ++call->calls;
    call->device = device;
    call->irp = irp;
    call->mapRegisterBase = mapRegisterBase;
    return KeepObject;
}

class DmaAdapterTest : public ChildTest {
protected:
    // Returns early after a fatal failure in the base SetUp, so DmaAdapter() is never called on a
    // half-built fixture. ops_ caches the operation table that every test calls through.
    void SetUp() override {
        ChildTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        adapter_ = DmaAdapter();
        ASSERT_NE(adapter_, nullptr);
        ops_ = adapter_->DmaOperations;
    }
    void TearDown() override {
        // Injected faults are cleared before the pool checks, so a test that stopped midway cannot
        // leave a fault active for the next test.
        KxVerifierClearAllocationFaults();
        EXPECT_EQ(KxPoolOutstanding(kCommonTag), 0u);
        EXPECT_EQ(KxPoolOutstanding(kMapRegisterTag), 0u);
        ChildTest::TearDown();
    }
    // The result comes from call->mapRegisterBase, which is set only if the execution routine ran.
    // On an expected failure it returns whatever the ExecutionCall already held, which is nullptr
    // for a fresh one.
    PVOID AllocateChannel(ULONG mapRegisters, ExecutionCall* call, NTSTATUS expected = STATUS_SUCCESS) {
        EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, child_, mapRegisters, RecordExecution, call),
                  expected);
        return call->mapRegisterBase;
    }

    PDMA_ADAPTER adapter_ = nullptr;
    PDMA_OPERATIONS ops_ = nullptr;
};

TEST_F(DmaAdapterTest, BuffersAndChannelsComeFromTaggedNonpagedPool) {
    PHYSICAL_ADDRESS logical;
    // The nonzero preset lets the check below see that the successful 100-byte allocation writes
    // logical address 0 through the pointer.
    logical.QuadPart = 0x1234;
    EXPECT_EQ(ops_->AllocateCommonBuffer(adapter_, 0, &logical, TRUE), nullptr);
    PVOID buffer = ops_->AllocateCommonBuffer(adapter_, 100, &logical, TRUE);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(logical.QuadPart, 0);
    KxPoolBlockInfo info{};
    ASSERT_TRUE(KxPoolQuery(buffer, &info));
    EXPECT_EQ(info.tag, kCommonTag);
    EXPECT_EQ(info.bytes, 100u);
    EXPECT_EQ(info.type, NonPagedPoolNx) << "the driver's pool type";

    // The execution routine gets the device's current request and the map register base.
    IRP current{};
    // The routine receives the device's CurrentIrp, so it is set before the allocation. It is
    // cleared right after so the device keeps no pointer to this stack local.
    child_->CurrentIrp = &current;
    ExecutionCall call;
    PVOID base = AllocateChannel(3, &call);
    child_->CurrentIrp = nullptr;
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.device, child_);
    EXPECT_EQ(call.irp, &current);
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(KxPoolQuery(base, &info));
    EXPECT_EQ(info.tag, kMapRegisterTag);
    // Three map registers at 4096 bytes each make one 12288-byte block.
    EXPECT_EQ(info.bytes, 3u * 4096u);

    ops_->FreeAdapterChannel(adapter_);
    EXPECT_EQ(KxPoolOutstanding(kMapRegisterTag), 0u);
    ops_->FreeCommonBuffer(adapter_, 100, logical, buffer, TRUE);
    // A null buffer with size 0 must free nothing; the count check that follows would catch a
    // stray free.
    ops_->FreeCommonBuffer(adapter_, 0, logical, nullptr, TRUE);
    EXPECT_EQ(KxPoolOutstanding(kCommonTag), 0u);

    // What this adapter does not serve answers 0 (TRUE for the flush).
    ULONG length = 64;
    ULONG size = 0;
    ULONG registers = 0;
    PMDL mdl = nullptr;
    // The calls below still go through ops_ after PutDmaAdapter, so putting the static adapter
    // must leave its table usable.
    ops_->PutDmaAdapter(adapter_);
    EXPECT_TRUE(ops_->FlushAdapterBuffers(adapter_, nullptr, nullptr, nullptr, 64, TRUE));
    EXPECT_EQ(ops_->MapTransfer(adapter_, nullptr, nullptr, nullptr, &length, TRUE).QuadPart, 0);
    EXPECT_EQ(ops_->GetDmaAlignment(adapter_), 0u);
    EXPECT_EQ(ops_->ReadDmaCounter(adapter_), 0u);
    EXPECT_EQ(ops_->GetScatterGatherList(adapter_, child_, nullptr, nullptr, 64, nullptr, nullptr, TRUE), 0);
    ops_->PutScatterGatherList(adapter_, nullptr, TRUE);
    EXPECT_EQ(ops_->CalculateScatterGatherList(adapter_, nullptr, nullptr, 64, &size, &registers), 0);
    EXPECT_EQ(ops_->BuildScatterGatherList(adapter_, child_, nullptr, nullptr, 64, nullptr, nullptr, TRUE,
                                           nullptr, 0),
              0);
    EXPECT_EQ(ops_->BuildMdlFromScatterGatherList(adapter_, nullptr, nullptr, &mdl), 0);
}

// The adapter's slot holds only the most recent allocation: releasing the channel after
// a common buffer was allocated, or after the map registers were freed, frees nothing
// (the pool's tag and double-free checks would stop the test otherwise).
TEST_F(DmaAdapterTest, ReleasesFreeOnlyWhatTheyOwn) {
    ExecutionCall call;
    PVOID base = AllocateChannel(1, &call);
    PHYSICAL_ADDRESS logical{};
    PVOID buffer = ops_->AllocateCommonBuffer(adapter_, 256, &logical, TRUE);
    ASSERT_NE(buffer, nullptr);
    ops_->FreeAdapterChannel(adapter_);
    EXPECT_EQ(KxPoolOutstanding(kMapRegisterTag), 1u) << "the slot holds the common buffer";
    EXPECT_EQ(KxPoolOutstanding(kCommonTag), 1u);
    // The map registers are released explicitly by their base. The buffer is freed next, so the
    // final FreeAdapterChannel finds nothing of its own to free.
    ops_->FreeMapRegisters(adapter_, base, 1);
    ops_->FreeCommonBuffer(adapter_, 256, logical, buffer, TRUE);
    ops_->FreeAdapterChannel(adapter_);

    ExecutionCall again;
    // The registers are freed through FreeMapRegisters first, so the FreeAdapterChannel that
    // follows must not free the same block again; TearDown's zero counts confirm this.
    base = AllocateChannel(2, &again);
    ops_->FreeMapRegisters(adapter_, base, 2);
    ops_->FreeAdapterChannel(adapter_);
    ops_->FreeMapRegisters(adapter_, nullptr, 0);
}

TEST_F(DmaAdapterTest, FailedAllocationsReportAndCallNothing) {
    // With the map-register tag failing, the channel allocation reports STATUS_UNSUCCESSFUL and
    // never calls the routine. The common-buffer fault is added on top, and both are cleared
    // together.
    KxVerifierFailTag(kMapRegisterTag, true);
    ExecutionCall call;
    AllocateChannel(4, &call, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(call.calls, 0);
    KxVerifierFailTag(kCommonTag, true);
    PHYSICAL_ADDRESS logical{};
    EXPECT_EQ(ops_->AllocateCommonBuffer(adapter_, 64, &logical, TRUE), nullptr);
    KxVerifierClearAllocationFaults();

    // Zero map registers, a null routine and a null device are each rejected with
    // STATUS_INVALID_PARAMETER, and across all three the routine is never entered.
    AllocateChannel(0, &call, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, child_, 1, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, nullptr, 1, RecordExecution, &call),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call.calls, 0);
}

} // namespace
} // namespace kalix::child_test
