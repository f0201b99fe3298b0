// A booted machine (stepped pacing, virtual clock) with Kalix16Drv on one simulated
// Kalix16 and the test child driver on its child device, and embedded client processes
// that send control request blocks as programs do: the block and every buffer it names
// live in the client's user memory, and requests go through KxProcessDeviceControl.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/driver/device_extension.h"
#include "engine/stream/stream_engine.h"
#include "host/machine.h"
#include "platform/nt/process.h"
#include "platform/nt/process_io.h"
#include "platform/nt/user_memory.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

namespace kalix::control_test {

namespace cr = kalix::control_request;

// A client process with the device open and a page of its memory for the block.
struct Client {
    PEPROCESS process = nullptr;
    HANDLE file = nullptr;
    UCHAR* blockPage = nullptr;
};

struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
};

// The client's process id (mappings and registrations are the process's own).
inline HANDLE Pid(const Client* client) {
    return PsGetProcessId(client->process);
}

// A caller address as the block carries it.
inline ULONGLONG Address(const void* pointer) {
    return reinterpret_cast<ULONG_PTR>(pointer);
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new embedded process with the device open (ended at tear-down unless EndClient).
    Client* NewClient(const char* name);
    // Terminates the client's process (its exit releases what it registered).
    void EndClient(Client* client);

    // Sends `block` from `client` (the first one by default) with the given buffer
    // lengths and control code; the block comes back as the request left it.
    Reply Send(ControlRequestBlock& block, Client* client = nullptr, ULONG inputLength = 128,
               ULONG outputLength = 128, ULONG code = kControlRequestCode);
    NTSTATUS Status(ControlRequestBlock& block, Client* client = nullptr) {
        return Send(block, client).status;
    }

    // Zeroed user memory of the client (first one by default).
    UCHAR* Allocate(SIZE_T bytes, ULONG protection = PAGE_READWRITE, Client* client = nullptr);
    void Free(void* address, Client* client = nullptr);

    MAIN_DEVICE_EXTENSION* Main();
    ENGINE_STATE* State() { return Main()->engineState; }
    STREAM_ENGINE* Stream();
    ENGINE_CONTEXT* Engine() { return Stream()->engine; }
    sim::Kalix16OnBus& Device() { return machine_->Device(0); }
    PDEVICE_OBJECT Pdo() { return machine_->Device(0).Pdo(); }
    // Completes IN and OUT transfers until `done` or `limit` steps of each.
    template <typename Done> bool StepUntil(Done done, int limit = 64) {
        for (int i = 0; i < limit && !done(); ++i) {
            if (Device().StepIn() != STATUS_SUCCESS || Device().StepOut() != STATUS_SUCCESS) {
                return false;
            }
        }
        return done();
    }

    // Group 2 helpers used by several tests.
    NTSTATUS CreateSharedBuffer(ULONG size, ULONGLONG key, ULONGLONG* mapped, Client* client = nullptr);
    NTSTATUS SetChannelsActive(ULONG playbackMask, ULONG captureMask, ULONG on, Client* client = nullptr);
    ULONG QueryActiveClientKind();

    Client* client_ = nullptr;
    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace kalix::control_test
