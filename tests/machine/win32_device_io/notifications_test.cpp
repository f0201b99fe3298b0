// Device-interface arrival and removal: a receiver registered with the Win32 layer,
// and a window that registered for WM_DEVICECHANGE on a watched class.
#include <cstring>
#include <mutex>

#include "platform/win32/device_change_forwarding.h"
#include "platform/win32/device_interface_receiver.h"
#include "platform/win32/device_notification.h"
#include "tests/machine/win32_device_io/device_io_fixture.h"

namespace kalix::win32::test {
namespace {

// One arrival or removal as reported, whether through the receiver callback or through a
// DEV_BROADCAST_DEVICEINTERFACE_W message.
struct Change {
    GUID interfaceClass;
    std::u16string path;
    bool arrival;
};

struct Heard {
    std::mutex lock;
    std::vector<Change> changes;
    // Swaps the collected changes for an empty list under the lock, so each call returns only what
    // was heard since the previous one.
    std::vector<Change> Take() {
        std::lock_guard guard(lock);
        return std::exchange(changes, {});
    }
};

using NotificationsTest = MachineIoTest;

TEST_F(NotificationsTest, AReceiverHearsArrivalAndRemovalWithThePathCreateFileOpens) {
    Heard heard;
    auto registration = KxRegisterDeviceInterfaceReceiver(
        kTestIoInterface, [&](const GUID& interfaceClass, const std::u16string& path, bool arrival) {
            std::lock_guard guard(heard.lock);
            heard.changes.push_back(Change{interfaceClass, path, arrival});
        });
    ASSERT_NE(registration, nullptr) << GetLastError();
    // Registering does not replay devices that already exist; only changes after it are reported.
    EXPECT_TRUE(heard.Take().empty()) << "the device present already is not announced";

    // PlugDevice returns the new device's index, 1 after the fixture's single device, and its path
    // matches the second entry DevicePaths lists.
    ASSERT_EQ(machine_->PlugDevice(), 1);
    std::vector<Change> changes = heard.Take();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].arrival);
    EXPECT_EQ(changes[0].interfaceClass, kTestIoInterface);
    const std::u16string path = changes[0].path;
    EXPECT_EQ(path, DevicePaths().at(1));
    const HANDLE file = OpenPath(path);
    EXPECT_TRUE(CloseHandle(file));

    machine_->UnplugDevice(1);
    changes = heard.Take();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].arrival);
    EXPECT_EQ(changes[0].path, path);

    // Dropping the registration ends delivery, so plugging a third device adds nothing.
    registration.reset();
    ASSERT_EQ(machine_->PlugDevice(), 2);
    EXPECT_TRUE(heard.Take().empty()) << "nothing after the registration ended";
}

// The window procedure has no way to reach the test's vector, so it writes through this pointer;
// the test sets it before creating the window and clears it at the end.
std::vector<Change>* g_windowHeard = nullptr;

LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // lParam is checked for null before it is cast to a broadcast; all other messages go to
    // DefWindowProcW.
    if (message == WM_DEVICECHANGE && lParam != 0 &&
        (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
        const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        g_windowHeard->push_back(
            Change{broadcast->dbcc_classguid, broadcast->dbcc_name, wParam == DBT_DEVICEARRIVAL});
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Dispatches every message waiting for this thread to the window procedure until PeekMessageW
// finds none.
void Pump() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

TEST_F(NotificationsTest, AWindowHearsOfAWatchedClassThroughWmDeviceChange) {
    std::vector<Change> heard;
    g_windowHeard = &heard;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = ListenerProcedure;
    windowClass.lpszClassName = u"Win32DeviceIoListener";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    // HWND_MESSAGE makes a message-only window, enough to receive WM_DEVICECHANGE without being
    // shown.
    const HWND window = CreateWindowExW(0, windowClass.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kTestIoInterface;
    const HDEVNOTIFY notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(notification, nullptr) << GetLastError();
    // Besides the window registration, the class is also put under watch before any device is
    // plugged.
    ASSERT_EQ(KxWatchDeviceInterfaceClass(kTestIoInterface), STATUS_SUCCESS);

    ASSERT_EQ(machine_->PlugDevice(), 1);
    // The path is read while the second device is still present, since after the unplug it is no
    // longer listed.
    const std::u16string path = DevicePaths().at(1);
    machine_->UnplugDevice(1);
    Pump();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].arrival);
    EXPECT_FALSE(heard[1].arrival);
    for (const Change& change : heard) {
        EXPECT_EQ(change.interfaceClass, kTestIoInterface);
        EXPECT_EQ(change.path, path);
    }

    EXPECT_TRUE(UnregisterDeviceNotification(notification));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassW(windowClass.lpszClassName, nullptr));
    g_windowHeard = nullptr;
}

} // namespace
} // namespace kalix::win32::test
