// A test adapter driver on Port Class: one WavePci subdevice "Test_Wave" whose miniport
// and streams record what Port Class asks of them. Plug and Play loads it for the root
// device kTestAdapterHardwareId. What it records is read by the test on its own thread
// between requests (the requests run to completion on that thread or the PnP worker
// before the Kx call that caused them returns).
#pragma once

#include <vector>

#include "platform/portcls/portcls.h"

namespace kalix::portcls_test {

inline constexpr const char* kTestAdapterHardwareId = "ROOT\\KXTESTADAPTER";
extern const KxDriverModule kTestAdapterModule;

inline constexpr ULONGLONG kRunningPosition = 1234;
inline constexpr ULONG kFrameSize = 960;

struct AdapterRecord {
    std::vector<UCHAR> newStreamFormat; // the format NewStream got last
    ULONG newStreamPin = 0xFFFFFFFF;
    bool newStreamCapture = false;
    std::vector<KSSTATE> states;                     // every SetState, in order
    KSSTATE refusedState = static_cast<KSSTATE>(-1); // SetState to this fails
    ULONG streamsAlive = 0;
    ULONG serviceCalls = 0;
    std::vector<DEVICE_POWER_STATE> power;       // PowerChangeNotify
    PPORTWAVEPCI port = nullptr;                 // valid while the subdevice exists
    PSERVICEGROUP lastStreamGroup = nullptr;     // valid while that stream exists
    PPORTWAVEPCISTREAM lastPortStream = nullptr; // the port's side of that stream
    ULONG mappingAvailableCalls = 0;
};

AdapterRecord& Record();

} // namespace kalix::portcls_test
