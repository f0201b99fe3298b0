// Device interfaces: link names, enable/disable with notifications, resolution, and
// the automatic disable at removal.
#include "tests/unit/nt_pnp/pnp_fixture.h"

namespace kalix::nt::pnp_test {
namespace {

struct Seen {
    // Events are recorded in the order the notifications arrive.
    std::vector<std::string> events; // "+<link>" / "-<link>"
};

// Each UTF-16 unit is narrowed to one char. This is only faithful for ASCII link names like the
// ones below.
void Record(const KxDeviceInterfaceChange* change, PVOID context) {
    std::string link;
    for (size_t i = 0; i < change->symbolicLinkName->Length / sizeof(WCHAR); ++i) {
        link.push_back(static_cast<char>(change->symbolicLinkName->Buffer[i]));
    }
    static_cast<Seen*>(context)->events.push_back((change->arrival ? "+" : "-") + link);
}

// The result points into text without copying, so text must outlive it. The length excludes any
// terminator.
UNICODE_STRING View(std::u16string& text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
}

// These are the links the tests expect for toy children "1" and "2". Both use the same interface
// GUID.
const char* kLink1 = "\\??\\TOY#FUNC_01#1#{54804928-68b8-44e6-9b30-7739963afc09}";
const char* kLink2 = "\\??\\TOY#FUNC_02#2#{54804928-68b8-44e6-9b30-7739963afc09}";

TEST_F(PnpTest, InterfacesArriveEnabledResolveToTheStackTopAndLeaveAtRemoval) {
    Seen seen;
    PVOID registration = nullptr;
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    // Passing true makes the test expect an immediate arrival call for every interface already
    // enabled, in the order of kLink1 then kLink2.
    ASSERT_EQ(KxRegisterDeviceInterfaceNotification(kToyInterface, Record, &seen, true, &registration),
              STATUS_SUCCESS);
    EXPECT_EQ(seen.events, (std::vector<std::string>{std::string("+") + kLink1, std::string("+") + kLink2}));
    EXPECT_EQ(KxEnumerateDeviceInterfaces(kToyInterface).size(), 2u);
    // Interfaces are listed under their interface GUID, not under the device class.
    EXPECT_TRUE(KxEnumerateDeviceInterfaces(kToyClass).empty());

    std::u16string link = KxEnumerateDeviceInterfaces(kToyInterface)[0];
    UNICODE_STRING name = View(link);
    PDEVICE_OBJECT top = KxResolveDeviceInterface(&name);
    // The link resolves to the top of child "1"'s stack, not to its PDO. The reference it returns
    // is dropped on the next line.
    EXPECT_EQ(top, IoGetAttachedDevice(Child(bus, "1")));
    ObDereferenceObject(top);

    seen.events.clear();
    // Unplugging index 0 removes only child "1". Only kLink1 departs, and its name no longer
    // resolves.
    ToyBusUnplug(bus, 0);
    EXPECT_EQ(seen.events, (std::vector<std::string>{std::string("-") + kLink1}));
    EXPECT_EQ(KxResolveDeviceInterface(&name), nullptr);
    EXPECT_EQ(KxEnumerateDeviceInterfaces(kToyInterface).size(), 1u);

    KxUnregisterDeviceInterfaceNotification(registration);
    seen.events.clear();
    // Removing the bus takes child "2"'s interface with it, but after unregistering, no
    // notification is delivered.
    EXPECT_EQ(KxPnpQueryRemoveAndRemove(bus), STATUS_SUCCESS);
    EXPECT_TRUE(seen.events.empty()) << "no calls after unregistering";
    EXPECT_TRUE(KxEnumerateDeviceInterfaces(kToyInterface).empty());
    EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_INVALID_DEVICE_STATE) << "its device is removed";
}

TEST_F(PnpTest, InterfaceServicesRefuseBadRequests) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    PDEVICE_OBJECT pdo = Child(bus, "1");
    // This is the link the toy function driver registered for child "1".
    std::u16string link = World().links[0];
    UNICODE_STRING name = View(link);
    std::u16string unknownText = u"\\??\\NOPE#{54804928-68b8-44e6-9b30-7739963afc09}";
    UNICODE_STRING unknown = View(unknownText);
    std::u16string slash = u"a\\b";
    UNICODE_STRING badReference = View(slash);
    UNICODE_STRING out{};
    struct Case {
        const char* what;
        NTSTATUS status;
        NTSTATUS expected;
    };
    // The initializers run in order, so each status sees the state left by the ones before it.
    // Enabling an enabled link fails, the first disable succeeds, and disabling again finds
    // nothing.
    const Case cases[] = {
        {"enable enabled", IoSetDeviceInterfaceState(&name, TRUE), STATUS_OBJECT_NAME_EXISTS},
        {"unknown link", IoSetDeviceInterfaceState(&unknown, FALSE), STATUS_OBJECT_NAME_NOT_FOUND},
        {"not a PDO", IoRegisterDeviceInterface(IoGetAttachedDevice(pdo), &kToyInterface, nullptr, &out),
         STATUS_INVALID_DEVICE_REQUEST},
        {"reference with separator", IoRegisterDeviceInterface(pdo, &kToyInterface, &badReference, &out),
         STATUS_INVALID_PARAMETER},
        {"no output", IoRegisterDeviceInterface(pdo, &kToyInterface, nullptr, nullptr),
         STATUS_INVALID_PARAMETER},
        {"disable", IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS},
        {"disable disabled", IoSetDeviceInterfaceState(&name, FALSE), STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.what;
    }
    EXPECT_EQ(KxResolveDeviceInterface(&unknown), nullptr);

    // Registering again gives the same name; a reference string is appended.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kToyInterface, nullptr, &out), STATUS_SUCCESS);
    // Registering the same interface again returns the existing link name, which
    // RtlFreeUnicodeString then releases and clears.
    EXPECT_TRUE(RtlEqualUnicodeString(&out, &name, FALSE));
    RtlFreeUnicodeString(&out);
    EXPECT_EQ(out.Buffer, nullptr);
    std::u16string wave = u"Wave";
    UNICODE_STRING reference = View(wave);
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kToyInterface, &reference, &out), STATUS_SUCCESS);
    // A reference string is appended after a backslash.
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / sizeof(WCHAR)), link + u"\\Wave");
    RtlFreeUnicodeString(&out);
}

} // namespace
} // namespace kalix::nt::pnp_test
