// The test child driver's function device extension (shared by the driver and its test
// API).
#pragma once

#include "tests/machine/support/test_child_driver.h"

namespace kalix::test_child {

struct TEST_CHILD_EXTENSION {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower; // the child PDO
    volatile LONG started;
    TestChildInterfaces interfaces;
    volatile LONGLONG periodCalls;
};

inline TEST_CHILD_EXTENSION* TestChildExtension(PDEVICE_OBJECT fdo) {
    return static_cast<TEST_CHILD_EXTENSION*>(fdo->DeviceExtension);
}

} // namespace kalix::test_child
