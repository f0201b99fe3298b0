// Device-interface notifications: registration with a class filter, the broadcast a
// window receives, and what is ignored.
#include "user_test_support.h"

#include "platform/win32/device_notification.h"

#include <cstring>

namespace kalix::win32::testing {
namespace {

// The class the tests watch, and one they do not.
constexpr GUID kDriverClass{0x54804928, 0x68B8, 0x44E6, {0x9B, 0x30, 0x77, 0x39, 0x96, 0x3A, 0xFC, 0x09}};
constexpr GUID kOtherClass{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the window procedure saw of one WM_DEVICECHANGE, copied while it ran.
struct Seen {
    // The message's wParam: the event code, arrival or removal.
    WPARAM event;
    DWORD size;
    DWORD type;
    // The class read straight from byte 12, just after the three DWORD header fields, checking the
    // layout itself and not only the struct member.
    GUID classAtOffset12;
    std::u16string name;
};

class DeviceNotificationTest : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        // Records every WM_DEVICECHANGE that carries a broadcast and answers TRUE; every other
        // message is left to the Recorder's default handling.
        recorder_.answer = [this](HWND, UINT message, WPARAM wParam,
                                  LPARAM lParam) -> std::optional<LRESULT> {
            if (message == WM_DEVICECHANGE && lParam != 0) {
                const auto* bytes = reinterpret_cast<const BYTE*>(lParam);
                const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
                Seen seen{wParam, broadcast->dbcc_size, broadcast->dbcc_devicetype, {}, broadcast->dbcc_name};
                // memcpy reads the GUID at that offset without relying on alignment or on reading
                // through the struct type.
                std::memcpy(&seen.classAtOffset12, bytes + 12, sizeof(GUID));
                seen_.push_back(seen);
                return TRUE;
            }
            return std::nullopt;
        };
        window_ = Create(recorder_);
        ASSERT_NE(window_, nullptr);
    }

    // Builds a device-interface filter for one class; the flags default to a window recipient, and
    // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES widens it to every class.
    HDEVNOTIFY Register(const GUID& classGuid, DWORD flags = DEVICE_NOTIFY_WINDOW_HANDLE) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = classGuid;
        return RegisterDeviceNotificationW(window_, &filter, flags);
    }

    Recorder recorder_;
    HWND window_ = nullptr;
    std::vector<Seen> seen_;
};

TEST_F(DeviceNotificationTest, AWatchedClassArrivesAndLeavesWithItsBroadcast) {
    const HDEVNOTIFY notification = Register(kDriverClass);
    ASSERT_NE(notification, nullptr) << GetLastError();
    const std::u16string link = u"\\\\?\\USB#VID_1234&PID_5678#0001#{54804928-68b8-44e6-9b30-7739963afc09}";

    // Only the watched class may reach the window; the change for the other class is filtered out.
    KxDeliverDeviceInterfaceChange(kDriverClass, link, true);
    KxDeliverDeviceInterfaceChange(kOtherClass, u"other", true);
    // KxDeliverDeviceInterfaceChange only queues the broadcast; the procedure runs when the
    // window's thread pumps.
    EXPECT_TRUE(seen_.empty()) << "delivered on the window's thread, when it next looks at its queue";
    EXPECT_EQ(Pump(), 0) << "a sent message, never returned by PeekMessageW";
    KxDeliverDeviceInterfaceChange(kDriverClass, link, false);
    Pump();

    ASSERT_EQ(seen_.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seen_[i].event, i == 0 ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE);
        // The size counts 28 fixed bytes (three DWORDs and the 16-byte class) plus the name in
        // UTF-16 with its terminator: for n characters, 28 + (n + 1) * 2.
        EXPECT_EQ(seen_[i].size, 28 + (link.size() + 1) * 2);
        EXPECT_EQ(seen_[i].type, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_EQ(seen_[i].classAtOffset12, kDriverClass);
        EXPECT_EQ(seen_[i].name, link);
    }

    // Once unregistered, a further arrival is not delivered, and a second unregister no longer
    // finds the handle.
    ASSERT_TRUE(UnregisterDeviceNotification(notification));
    KxDeliverDeviceInterfaceChange(kDriverClass, link, true);
    Pump();
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_FALSE(UnregisterDeviceNotification(notification));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceNotificationTest, AllClassesSeesEveryClassOncePerRegistration) {
    // The all-classes registration sees the other class and the driver class; the class
    // registration sees the driver class again, so three broadcasts arrive.
    const HDEVNOTIFY all = Register(kOtherClass, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    const HDEVNOTIFY driver = Register(kDriverClass);
    KxDeliverDeviceInterfaceChange(kOtherClass, u"a", true);
    KxDeliverDeviceInterfaceChange(kDriverClass, u"", true);
    Pump();
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[0].classAtOffset12, kOtherClass);
    EXPECT_EQ(seen_[1].classAtOffset12, kDriverClass);
    EXPECT_EQ(seen_[2].classAtOffset12, kDriverClass);
    // An empty name still carries its terminator: 28 + 1 * 2 = 30 bytes.
    EXPECT_EQ(seen_[1].size, 30u);
    UnregisterDeviceNotification(all);
    UnregisterDeviceNotification(driver);
}

TEST_F(DeviceNotificationTest, RefusesBadRegistrations) {
    DEV_BROADCAST_DEVICEINTERFACE_W good{};
    good.dbcc_size = sizeof good;
    good.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    DEV_BROADCAST_DEVICEINTERFACE_W wrongType = good;
    wrongType.dbcc_devicetype = DBT_DEVTYP_VOLUME;
    DEV_BROADCAST_DEVICEINTERFACE_W tooShort = good;
    // 20 bytes end before the class, which spans bytes 12 to 28, so the filter has no room for it.
    tooShort.dbcc_size = 20;

    struct Case {
        const char* what;
        HANDLE recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    // Missing, wrong-typed or too short filters give ERROR_INVALID_DATA, a service recipient
    // ERROR_INVALID_FLAGS, and a value that is no window ERROR_INVALID_WINDOW_HANDLE.
    const Case cases[] = {
        {"no filter", window_, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"volume filter", window_, &wrongType, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"no room for the class", window_, &tooShort, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"service handle", window_, &good, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_FLAGS},
        {"no window", reinterpret_cast<HANDLE>(0x55), &good, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        // Cleared each time so that a code left by an earlier case cannot make this one pass.
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(DeviceNotificationTest, ARegistrationOutlivesItsWindowHarmlessly) {
    const HDEVNOTIFY notification = Register(kDriverClass);
    // One broadcast is queued before the window is destroyed and one after; neither reaches the
    // procedure, and the registration can still be unregistered afterwards.
    KxDeliverDeviceInterfaceChange(kDriverClass, u"queued before the end", true);
    ASSERT_TRUE(DestroyWindow(window_));
    KxDeliverDeviceInterfaceChange(kDriverClass, u"after the end", true);
    Pump();
    EXPECT_TRUE(seen_.empty());
    EXPECT_TRUE(UnregisterDeviceNotification(notification));
}

} // namespace
} // namespace kalix::win32::testing
