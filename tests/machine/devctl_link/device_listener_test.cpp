// The device listener on the machine: the events its owner hears at start, on arrival
// and on removal, with the window's messages pumped by the test.
#include <string>
#include <utility>
#include <vector>

#include "devctl/debug_trace.h"
#include "devctl/device_listener.h"
#include "platform/win32/device_notification.h"
#include "platform/win32/win_user.h"
#include "shared/device_interface.h"
#include "tests/machine/devctl_link/link_fixture.h"

namespace kalix::devctl::test {
namespace {

// Records every (link, event) pair the listener reports, takes one reference on the first link
// heard, and can close a link when its device is gone.
struct Owner {
    std::vector<std::pair<DeviceLink*, int>> heard;
    bool closeOnGone = false; // what the panel does with a link whose device went
    DeviceLink* kept = nullptr;

    std::vector<int> Events() const {
        std::vector<int> events;
        for (const auto& [link, event] : heard) {
            events.push_back(event);
        }
        return events;
    }
};

// The first call takes the owner's reference with AddRef, and later calls only record. On
// kDeviceGone with closeOnGone set, the link is closed inside the callback.
void OwnerCallback(void* context, DeviceLink* link, int event) {
    auto* owner = static_cast<Owner*>(context);
    owner->heard.emplace_back(link, event);
    if (owner->kept == nullptr) {
        owner->kept = link;
        link->AddRef();
    }
    if (event == kDeviceGone && owner->closeOnGone) {
        link->CloseAll();
    }
}

class DeviceListenerTest : public LinkMachineTest {
protected:
    // The listener is stopped first; only then is the kept link closed and the owner's one
    // reference released.
    void TearDown() override {
        StopDeviceListener();
        if (owner_.kept != nullptr) {
            owner_.kept->CloseAll();
            owner_.kept->Release();
        }
        LinkMachineTest::TearDown();
    }

    DWORD Start() { return StartDeviceListener(OwnerCallback, &owner_, kDeviceInterfaceClass); }

    Owner owner_;
};

// At start the listener reports 4 and then 1 with the same link, which already holds the one
// device and is selected. A second Start reports nothing new, and Stop closes the link without a
// callback.
TEST_F(DeviceListenerTest, InitialScanIsFourThenOneWithTheAttachedLink) {
    ASSERT_EQ(Start(), ERROR_SUCCESS);
    EXPECT_EQ(owner_.Events(), (std::vector<int>{4, 1}));
    DeviceLink* link = owner_.heard.at(0).first;
    EXPECT_EQ(owner_.heard.at(1).first, link);
    EXPECT_EQ(link->count, 1);
    EXPECT_EQ(link->current, 0) << "selected";
    EXPECT_EQ(link->refCount, 2) << "the listener's reference and the owner's";
    SettingsRecord record{};
    EXPECT_TRUE(link->GetSettings(&record));

    EXPECT_EQ(Start(), ERROR_SUCCESS) << "a running listener is not started twice";
    EXPECT_EQ(owner_.heard.size(), 2u);

    StopDeviceListener();
    EXPECT_FALSE(DeviceListenerRunning());
    EXPECT_EQ(link->count, 0) << "stopping closes the attached link";
    EXPECT_EQ(link->refCount, 1);
    EXPECT_EQ(owner_.heard.size(), 2u) << "no callback at stop";
}

// Pumps messages after each change. While a device remains, each arrival gives two 1 events and
// each removal two 2 events; removing the last device gives a single 2 and stops the listener.
TEST_F(DeviceListenerTest, ArrivalIsOneTwiceRemovalIsTwoAndTheLastRemovalStopsTheListener) {
    owner_.closeOnGone = true;
    ASSERT_EQ(Start(), ERROR_SUCCESS);
    ASSERT_EQ(owner_.heard.size(), 2u);
    DeviceLink* link = owner_.heard[0].first;

    // PlugDevice returns the new device's index, here 1.
    ASSERT_EQ(machine_->PlugDevice(), 1);
    PumpMessages();
    EXPECT_EQ(owner_.Events(), (std::vector<int>{4, 1, 1, 1})) << "the link already holds a handle";
    EXPECT_EQ(link->count, 1) << "an arrival does not reopen a link that holds devices";

    machine_->UnplugDevice(1);
    PumpMessages();
    EXPECT_EQ(owner_.Events(), (std::vector<int>{4, 1, 1, 1, 2, 2}));
    EXPECT_EQ(link->count, 0) << "the owner closed it";
    EXPECT_TRUE(DeviceListenerRunning());

    ASSERT_EQ(machine_->PlugDevice(), 2);
    PumpMessages();
    EXPECT_EQ(owner_.Events(), (std::vector<int>{4, 1, 1, 1, 2, 2, 1, 1}));
    EXPECT_EQ(link->count, 2) << "reopened: both present devices";
    for (const auto& [heardLink, event] : owner_.heard) {
        EXPECT_EQ(heardLink, link);
    }

    link->CloseAll();
    machine_->UnplugDevice(0);
    machine_->UnplugDevice(2);
    PumpMessages();
    EXPECT_EQ(owner_.Events(), (std::vector<int>{4, 1, 1, 1, 2, 2, 1, 1, 2}))
        << "no device left: one removal event, then the listener stops";
    EXPECT_EQ(owner_.heard.back().first, link);
    EXPECT_FALSE(DeviceListenerRunning());
    EXPECT_EQ(link->refCount, 1) << "only the owner's reference is left";
}

class NoDeviceListenerTest : public DeviceListenerTest {
protected:
    int DeviceCount() const override { return 0; }
};

// With no device at start, Start succeeds and calls nobody. The first arrival opens the link with
// that device and reports 1 twice.
TEST_F(NoDeviceListenerTest, WithoutADeviceNobodyIsCalledUntilOneArrives) {
    ASSERT_EQ(Start(), ERROR_SUCCESS);
    EXPECT_TRUE(owner_.heard.empty());
    EXPECT_TRUE(DeviceListenerRunning());

    ASSERT_EQ(machine_->PlugDevice(), 0);
    PumpMessages();
    EXPECT_EQ(owner_.Events(), (std::vector<int>{1, 1}));
    EXPECT_EQ(owner_.heard.at(0).first->count, 1);
}

// The trailing WCHAR array gives the variable-length name after the header some room, and
// dbcc_size below is set to the whole structure.
struct Broadcast {
    DEV_BROADCAST_DEVICEINTERFACE_W header;
    WCHAR rest[8];
};

// Sends WM_DEVICECHANGE messages straight to the listener's window. It checks which messages reach
// the owner as events and which are traced.
TEST_F(NoDeviceListenerTest, OnlyBroadcastsOfTheWatchedClassAreHeard) {
    std::vector<std::string> traces;
    SetDebugTraceListener(
        [](void* context, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        &traces);
    ASSERT_EQ(Start(), ERROR_SUCCESS);
    // FindWindowW's first argument is a window class name, so this finds the listener's window by
    // its class.
    const HWND window = FindWindowW(u"DeviceListener", nullptr);
    ASSERT_NE(window, nullptr);
    // A device is present, so an arrival of the watched class has something to open.
    ASSERT_EQ(machine_->PlugDevice(), 0);

    // Any class other than the watched one serves here.
    constexpr GUID kOtherClass = {
        0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    Broadcast watched{};
    watched.header.dbcc_size = sizeof watched;
    watched.header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    watched.header.dbcc_classguid = kDeviceInterfaceClass;
    // other is a copy of watched with only the class changed.
    Broadcast other = watched;
    other.header.dbcc_classguid = kOtherClass;
    const auto lparam = [](Broadcast& b) { return reinterpret_cast<LPARAM>(&b); };

    // Arrival of the watched class yields 1, 1. Configuration-change, removal-pending and
    // user-defined messages are traced by name, and only for the watched class. A zero lParam or a
    // query-remove produces neither events nor traces.
    const struct {
        const char* name;
        WPARAM change;
        LPARAM broadcast;
        std::vector<int> events;
        std::vector<std::string> traces;
    } cases[] = {
        {"another class arrives", DBT_DEVICEARRIVAL, lparam(other), {}, {}},
        {"another class goes", DBT_DEVICEREMOVECOMPLETE, lparam(other), {}, {}},
        {"no broadcast", DBT_DEVICEARRIVAL, 0, {}, {}},
        {"watched class arrives", DBT_DEVICEARRIVAL, lparam(watched), {1, 1}, {}},
        {"configuration changed", DBT_CONFIGCHANGED, lparam(watched), {}, {"DBT_CONFIGCHANGED\n"}},
        {"removal pending", DBT_DEVICEREMOVEPENDING, lparam(watched), {}, {"DBT_DEVICEREMOVEPENDING\n"}},
        {"user defined", DBT_USERDEFINED, lparam(watched), {}, {"DBT_USERDEFINED\n"}},
        {"configuration change of another class", DBT_CONFIGCHANGED, lparam(other), {}, {}},
        {"query remove is not traced", DBT_DEVICEQUERYREMOVE, lparam(watched), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_.heard.clear();
        traces.clear();
        // SendMessageW returns only after the window procedure has handled the message, so the
        // checks right after it see the effect.
        SendMessageW(window, WM_DEVICECHANGE, c.change, c.broadcast);
        EXPECT_EQ(owner_.Events(), c.events);
        EXPECT_EQ(traces, c.traces);
    }
    // The trace listener is removed because traces is a local vector that ends with the test.
    SetDebugTraceListener(nullptr, nullptr);
}

} // namespace
} // namespace kalix::devctl::test
