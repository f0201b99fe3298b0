// A process opens a filter by its interface link and asks for properties through its own
// memory, as the audio stack's user-mode side will: values travel through checked copies.
#include <cstring>

#include "platform/nt/device_interface.h"
#include "platform/nt/driver_module.h"
#include "platform/nt/process_io.h"
#include "platform/nt/user_memory.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "tests/machine/wdm/wdm_fixture.h"
#include "wdm/wave_description.h"

namespace kalix::wdm_test {
namespace {

class WdmProcessTest : public WdmTest {
protected:
    // The order matters: the base SetUp boots the machine, then the process is made, then it opens
    // QEL_Wave1 and gets one read-write page for request buffers.
    void SetUp() override {
        WdmTest::SetUp();
        ASSERT_EQ(KxCreateEmbeddedProcess("ks-client", &process_), STATUS_SUCCESS);
        const std::u16string link = LinkOf("QEL_Wave1");
        // Length and MaximumLength are in bytes and count no terminator. Buffer points into
        // `link`, which lives until the open call below returns.
        UNICODE_STRING path{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                            const_cast<WCHAR*>(link.c_str())};
        ASSERT_EQ(KxProcessOpenDevice(process_, &path, GENERIC_READ | GENERIC_WRITE, 0, &file_),
                  STATUS_SUCCESS);
        PVOID page = nullptr;
        // The 4096-byte page holds each KSPROPERTY at its start; the tests place values at offset
        // 256.
        ASSERT_EQ(KxProcessAllocateUserMemory(process_, 4096, PAGE_READWRITE, &page), STATUS_SUCCESS);
        page_ = static_cast<UCHAR*>(page);
    }
    void TearDown() override {
        // process_ stays null if SetUp failed before creating the process. In that case only the
        // base TearDown runs.
        if (process_ != nullptr) {
            EXPECT_EQ(KxTerminateProcess(process_, STATUS_SUCCESS), STATUS_SUCCESS);
            ObDereferenceObject(process_);
        }
        WdmTest::TearDown();
    }
    NTSTATUS Property(const KSPROPERTY& request, void* value, ULONG valueBytes, IO_STATUS_BLOCK* io) {
        // The request is copied into process memory, so the driver reads its input from the
        // caller's address space.
        std::memcpy(page_, &request, sizeof request);
        // The value pointer is passed through unchanged, which lets tests hand in valid, read-only
        // or unmapped addresses.
        return KxProcessDeviceControl(process_, file_, IOCTL_KS_PROPERTY, page_, sizeof request, value,
                                      valueBytes, io);
    }

    PEPROCESS process_ = nullptr;
    HANDLE file_ = nullptr;
    UCHAR* page_ = nullptr;
};

TEST_F(WdmProcessTest, ComponentIdReachesTheCallersMemory) {
    KSPROPERTY get = ks_client::Get(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID);
    IO_STATUS_BLOCK io{};
    // The value goes to offset 256, past the KSPROPERTY at offset 0, so input and output do not
    // overlap.
    ASSERT_EQ(Property(get, page_ + 256, sizeof(KSCOMPONENTID), &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, sizeof(KSCOMPONENTID));
    EXPECT_EQ(std::memcmp(page_ + 256, &kWaveComponentId, sizeof(KSCOMPONENTID)), 0);
    // With no output buffer, the call reports overflow and still sets Information to the size a
    // full answer needs.
    EXPECT_EQ(Property(get, nullptr, 0, &io), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(io.Information, sizeof(KSCOMPONENTID));
}

TEST_F(WdmProcessTest, AddressesTheCallerCannotUseFail) {
    KSPROPERTY get = ks_client::Get(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID);
    IO_STATUS_BLOCK io{};
    PVOID readOnly = nullptr;
    // The output page here is readable but not writable, so the driver's copy-out must fail.
    ASSERT_EQ(KxProcessAllocateUserMemory(process_, 4096, PAGE_READONLY, &readOnly), STATUS_SUCCESS);
    EXPECT_EQ(Property(get, readOnly, sizeof(KSCOMPONENTID), &io), STATUS_ACCESS_VIOLATION);
    // The output address 0x10 lies outside the process's allocations.
    EXPECT_EQ(Property(get, reinterpret_cast<void*>(0x10), sizeof(KSCOMPONENTID), &io),
              STATUS_ACCESS_VIOLATION);
    // The same check applies to the input side: the KSPROPERTY itself is read from 0x10.
    EXPECT_EQ(KxProcessDeviceControl(process_, file_, IOCTL_KS_PROPERTY, reinterpret_cast<void*>(0x10),
                                     sizeof(KSPROPERTY), page_ + 256, sizeof(KSCOMPONENTID), &io),
              STATUS_ACCESS_VIOLATION);
}

TEST_F(WdmProcessTest, UnloadAudioServiceLeavesTheServingDriverAlone) {
    // Exactly one engine interface exists on this machine.
    const auto links = KxEnumerateDeviceInterfaces(kDeviceInterfaceClass);
    ASSERT_EQ(links.size(), 1u);
    UNICODE_STRING path{static_cast<USHORT>(links[0].size() * sizeof(WCHAR)),
                        static_cast<USHORT>(links[0].size() * sizeof(WCHAR)),
                        const_cast<WCHAR*>(links[0].c_str())};
    HANDLE engine = nullptr;
    ASSERT_EQ(KxProcessOpenDevice(process_, &path, GENERIC_READ | GENERIC_WRITE, 0, &engine), STATUS_SUCCESS);
    const ControlRequestBlock block = NewControlRequest(DeviceCommand::UnloadAudioService);
    // One buffer serves as both input and output for the control request.
    std::memcpy(page_, block.bytes, sizeof block.bytes);
    IO_STATUS_BLOCK io{};
    // The engine reports success; the system keeps a driver that still has its device.
    EXPECT_EQ(KxProcessDeviceControl(process_, engine, kControlRequestCode, page_, sizeof block.bytes, page_,
                                     sizeof block.bytes, &io),
              STATUS_SUCCESS);
    // The engine reported success, yet the driver is still loaded and all twelve filters remain.
    EXPECT_NE(KxFindLoadedDriver("KALIX16WDM_01"), nullptr);
    EXPECT_EQ(Names(KSCATEGORY_AUDIO).size(), 12u);
    // Only the engine handle is closed here; file_ goes with the process at TearDown.
    EXPECT_EQ(KxProcessClose(process_, engine), STATUS_SUCCESS);
}

} // namespace
} // namespace kalix::wdm_test
