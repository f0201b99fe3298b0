// Fixture of the child-driver interface tests: the streaming engine of the stream tests
// on a simulated Kalix16, an engine state object around it (built by hand: the state
// object's own start and stop are not under test here), and a main device with its child
// 1 whose extensions point at that state, as the driver shell sets them up.
#pragma once

#include <memory>

#include "engine/driver/child_interface_source.h"
#include "tests/machine/stream/stream_fixture.h"

namespace kalix::child_test {

struct QueryAnswer {
    NTSTATUS status;
    BOOLEAN answered;
};

class ChildTest : public stream_test::StreamTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs one entry command on the device's state object (or on `state`).
    void Call(DirectCallCommand command, DirectCallParameters& parameters);
    void CallOn(void* state, DirectCallCommand command, DirectCallParameters& parameters);
    // The child's IRP_MN_QUERY_INTERFACE with these parameters; the request starts with
    // `statusSoFar` as its status.
    QueryAnswer Query(const GUID* type, USHORT size, USHORT version, void* buffer,
                      NTSTATUS statusSoFar = STATUS_NOT_SUPPORTED);
    // The bus interface of the child and the DMA adapter it hands out.
    PDMA_ADAPTER DmaAdapter();

    MAIN_DEVICE_EXTENSION& Main() { return *static_cast<MAIN_DEVICE_EXTENSION*>(main_->DeviceExtension); }
    ENGINE_CONTEXT* Engine() { return se_->engine; }

    std::unique_ptr<ENGINE_STATE> state_;
    PDEVICE_OBJECT main_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
};

// A zeroed parameter block with `words` stored as u32 at offsets 0, 4, 8, ...
DirectCallParameters Params(std::initializer_list<uint32_t> words = {});

} // namespace kalix::child_test
