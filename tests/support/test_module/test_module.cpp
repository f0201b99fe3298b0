// A loadable module for the loader's tests: it reaches the device through the same
// Win32 calls a driver module makes, from inside whatever process loaded it. Built a
// second time with KX_TEST_MODULE_REFUSES, its entry point refuses the attach.
#include "tests/support/test_module/test_module.h"

#include <vector>

#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_errors.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

namespace {

// Counts process attaches in this copy of the module, for TestModuleObserve to report.
int g_attaches = 0;
BOOL g_threadCallsOff = FALSE;
// Set by TestModuleObserve; a detach increments its count, so the log must outlive the module's
// unload.
TestModuleLog* g_log = nullptr;

// Returns the path of the first present interface of kalix::kDeviceInterfaceClass, or an empty
// string when there is none or its details can't be read.
std::u16string FirstDevicePath() {
    const HDEVINFO set = SetupDiGetClassDevsW(&kalix::kDeviceInterfaceClass, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {};
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    std::u16string path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kalix::kDeviceInterfaceClass, 0, &data)) {
        DWORD required = 0;
        // This first call only learns the size the detail block needs.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize is the fixed size of the struct, not the size of the buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
            path = detail->DevicePath;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ++g_attaches;
        // Records whether thread notifications were turned off.
        g_threadCallsOff = DisableThreadLibraryCalls(module);
#ifdef KX_TEST_MODULE_REFUSES
        // Returning FALSE from the attach fails the load, after the attach has been counted.
        return FALSE;
#endif
    } else if (reason == DLL_PROCESS_DETACH && g_log != nullptr) {
        ++g_log->detaches;
    }
    return TRUE;
}

extern "C" void TestModuleObserve(TestModuleLog* log) {
    log->attaches = g_attaches;
    log->threadCallsOff = g_threadCallsOff;
    g_log = log;
}

extern "C" DWORD TestModuleQueryInterfaceVersion(DWORD* major, DWORD* minor) {
    // With no device path, ERROR_FILE_NOT_FOUND is returned and nothing is opened.
    const std::u16string path = FirstDevicePath();
    if (path.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    kalix::ControlRequestBlock block = kalix::NewControlRequest(kalix::DeviceCommand::QueryInterfaceVersion);
    DWORD returned = 0;
    // The same block is both input and output, so the version is read from it after the call.
    const BOOL asked = DeviceIoControl(device, kalix::kControlRequestCode, block.bytes, sizeof block.bytes,
                                       block.bytes, sizeof block.bytes, &returned, nullptr);
    // The last error is taken before CloseHandle can change it; the outputs are filled from the
    // block even when the request failed.
    const DWORD error = asked ? ERROR_SUCCESS : GetLastError();
    CloseHandle(device);
    *major = block.Get(kalix::control_request::kVersionMajor);
    *minor = block.Get(kalix::control_request::kVersionMinor);
    return error;
}

extern "C" const void* TestModuleTransport() {
    // Gives the current kernel transport's address as an untyped pointer.
    return KxCurrentKernelTransport().get();
}
