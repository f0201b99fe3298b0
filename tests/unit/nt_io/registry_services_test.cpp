// The kernel's registry services over a store in the test's state folder.
#include <cstring>

#include "tests/unit/nt_io/io_fixture.h"

namespace kalix::nt::io_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The result points into text's own buffer without copying it, so text must outlive it. Length and
// MaximumLength are the same byte count, with no terminator. For example, u"Qel" gives 6 and 6.
UNICODE_STRING Counted(const std::u16string& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<WCHAR*>(text.data())};
}

// The result is the raw UTF-16 code units in host byte order. Any NULs given in the string's
// length are kept, so std::u16string(u"x\0", 2) gives 4 bytes.
Bytes BytesOf(const std::u16string& text) {
    Bytes bytes(text.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// Handles from CreateKey and OpenKey are collected in handles_, and TearDown expects each of them
// to close successfully. A test that closes a kept handle itself must first remove it from
// handles_. A handle that was not kept can be added by hand so TearDown closes it.
class RegistryServicesTest : public RegistryTest {
protected:
    void TearDown() override {
        // Every kept handle is closed before RegistryTest::TearDown runs. Each close must return
        // STATUS_SUCCESS.
        for (HANDLE handle : handles_) {
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
        RegistryTest::TearDown();
    }

    // Names match without regard to case and the handles are kernel handles. A non-null root makes
    // path relative to that open key. The disposition is optional, and only successful opens are
    // kept.
    NTSTATUS CreateKey(const std::u16string& path, HANDLE* key, ULONG* disposition = nullptr,
                       HANDLE root = nullptr) {
        UNICODE_STRING name = Counted(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                                   nullptr);
        const NTSTATUS status = ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, disposition);
        // *key is read even on failure, but Keep stores it only when the status is a success.
        Keep(status, *key);
        return status;
    }
    NTSTATUS OpenKey(const std::u16string& path, HANDLE* key) {
        UNICODE_STRING name = Counted(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        const NTSTATUS status = ZwOpenKey(key, KEY_READ, &attributes);
        Keep(status, *key);
        return status;
    }
    // If the create fails, this records a test failure and returns nullptr, so callers that go on
    // will see the handle refused.
    HANDLE MakeKey(const std::u16string& path) {
        HANDLE key = nullptr;
        EXPECT_EQ(CreateKey(path, &key), STATUS_SUCCESS);
        return key;
    }
    NTSTATUS Set(HANDLE key, const std::u16string& name, ULONG type, const Bytes& data) {
        UNICODE_STRING valueName = Counted(name);
        // The data pointer is cast away from const only because ZwSetValueKey takes a non-const
        // pointer. The title index is always 0.
        return ZwSetValueKey(key, &valueName, 0, type, const_cast<uint8_t*>(data.data()),
                             static_cast<ULONG>(data.size()));
    }
    // Queries into a buffer of `length` bytes followed by guard bytes; `out` receives
    // the whole buffer, guard included.
    NTSTATUS Query(HANDLE key, const std::u16string& name, KEY_VALUE_INFORMATION_CLASS informationClass,
                   ULONG length, Bytes& out, ULONG& resultLength) {
        // Sixteen guard bytes of 0xEE follow the buffer. ZwQueryValueKey is told only length, so
        // any byte written past it shows up as a changed guard byte. For example, length 12 gives
        // a 28-byte out.
        out.assign(length + 16, 0xEE);
        UNICODE_STRING valueName = Counted(name);
        return ZwQueryValueKey(key, &valueName, informationClass, out.data(), length, &resultLength);
    }
    // Type and data of a value, through KeyValuePartialInformation.
    NTSTATUS Read(HANDLE key, const std::u16string& name, ULONG& type, Bytes& data) {
        Bytes buffer;
        ULONG needed = 0;
        // A 4096-byte buffer is enough for every value in these tests, the largest being 1884
        // bytes. On failure, type and data are left untouched.
        NTSTATUS status = Query(key, name, KeyValuePartialInformation, 4096, buffer, needed);
        if (NT_SUCCESS(status)) {
            auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
            type = info->Type;
            // Exactly DataLength bytes are copied from the variable part of the answer.
            data.assign(info->Data, info->Data + info->DataLength);
        }
        return status;
    }

    std::vector<HANDLE> handles_;

private:
    void Keep(NTSTATUS status, HANDLE key) {
        if (NT_SUCCESS(status)) {
            handles_.push_back(key);
        }
    }
};

TEST_F(RegistryServicesTest, KeysOpenWhenTheyExistAndAreCreatedUnderAnExistingParent) {
    HANDLE key = nullptr;
    // Neither Software nor Qel exists yet. Creating a key needs an existing parent, because no
    // missing keys between are created.
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\Software\\Qel", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(CreateKey(u"\\Registry\\Machine\\Software\\Qel\\Kalix", &key), STATUS_OBJECT_NAME_NOT_FOUND);

    ULONG disposition = 0;
    HANDLE software = nullptr;
    // Software is created new here. Asking again with different case reaches the same key and
    // reports it opened.
    ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\Software", &software, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(CreateKey(u"\\REGISTRY\\MACHINE\\software", &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    // Relative to an open key.
    EXPECT_EQ(CreateKey(u"Qel", &key, &disposition, software), STATUS_SUCCESS);
    // Qel now exists, so one call can name the two-level path Qel\Kalix relative to the open
    // Software key.
    EXPECT_EQ(CreateKey(u"Qel\\Kalix", &key, &disposition, software), STATUS_SUCCESS);
    std::string path;
    ASSERT_TRUE(KxRegistryKeyPath(key, &path));
    // The store's form of the path uses the HKLM prefix and keeps the case each key was created
    // with.
    EXPECT_EQ(path, "HKLM\\Software\\Qel\\Kalix");
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\qel\\KALIX", &key), STATUS_SUCCESS);

    // \Registry\User maps to the store's HKU root.
    ASSERT_EQ(CreateKey(u"\\Registry\\User\\S-1-5-18", &key), STATUS_SUCCESS);
    EXPECT_TRUE(store_->KeyExists("HKU\\S-1-5-18"));
}

TEST_F(RegistryServicesTest, MalformedOrForeignPathsAreRefused) {
    HANDLE software = MakeKey(u"\\Registry\\Machine\\Software");
    // The cases are a doubled separator, a trailing separator, and a lone high surrogate that is
    // not valid UTF-16. Those are invalid names. Paths under unknown roots are valid names that
    // are simply not found.
    const struct {
        std::u16string path;
        HANDLE root;
        NTSTATUS expected;
    } cases[] = {
        {u"Software\\Qel", nullptr, STATUS_OBJECT_NAME_INVALID}, // relative without a root key
        {u"\\Registry\\Machine\\Software\\\\Qel", nullptr, STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\Software\\", nullptr, STATUS_OBJECT_NAME_INVALID},
        {u"\\Qel", software, STATUS_OBJECT_NAME_INVALID}, // absolute under a root key
        {u"\\Registry\\Elsewhere\\Qel", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\Qel", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {std::u16string(u"\\Registry\\Machine\\Q") + char16_t(0xD800), nullptr, STATUS_OBJECT_NAME_INVALID},
    };
    for (const auto& c : cases) {
        HANDLE key = nullptr;
        EXPECT_EQ(CreateKey(c.path, &key, nullptr, c.root), c.expected);
    }
    // A byte length of 3 cannot hold whole UTF-16 units, so the name is refused even though the
    // root key is valid.
    UNICODE_STRING odd{3, 4, const_cast<WCHAR*>(u"ab")};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &odd, 0, software, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(RegistryServicesTest, ValuesKeepTheirTypeAndBytes) {
    HANDLE key = MakeKey(u"\\Registry\\Machine\\Software");
    // Each byte is i * 7 modulo 256, so shifted or reordered data is caught. For example,
    // record[40] is 280 - 256 = 24.
    Bytes record(1884);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i * 7);
    }
    // The set includes the unnamed default value, empty data, and a non-ASCII name. All of them
    // are written before any is read back, so no write may disturb another value.
    const struct {
        std::u16string name;
        ULONG type;
        Bytes data;
    } values[] = {
        {u"MixerKALIX16160", REG_BINARY, record},
        {u"Count", REG_DWORD, {4, 0, 0, 0}},
        {u"Big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Text", REG_SZ, BytesOf(std::u16string(u"Kalix16\0", 8))},
        {u"List", REG_MULTI_SZ, BytesOf(std::u16string(u"a\0b\0\0", 5))},
        {u"", REG_SZ, BytesOf(std::u16string(u"default\0", 8))},
        {u"Empty", REG_BINARY, {}},
        {u"Grüße", REG_DWORD, {1, 0, 0, 0}},
    };
    for (const auto& v : values) {
        ASSERT_EQ(Set(key, v.name, v.type, v.data), STATUS_SUCCESS);
    }
    for (const auto& v : values) {
        ULONG type = 0;
        Bytes data;
        ASSERT_EQ(Read(key, v.name, type, data), STATUS_SUCCESS);
        EXPECT_EQ(type, v.type);
        EXPECT_EQ(data, v.data);
    }

    // Names compare without case; a write replaces type and data.
    ULONG type = 0;
    // The lowercase name must find MixerKALIX16160. Then writing COUNT must replace Count's
    // REG_DWORD with REG_SZ.
    Bytes data;
    EXPECT_EQ(Read(key, u"mixerkalix16160", type, data), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"COUNT", REG_SZ, BytesOf(std::u16string(u"x\0", 2))), STATUS_SUCCESS);
    ASSERT_EQ(Read(key, u"Count", type, data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_SZ);

    EXPECT_EQ(Read(key, u"Missing", type, data), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING count = RTL_CONSTANT_STRING(u"Count");
    EXPECT_EQ(ZwDeleteValueKey(key, &count), STATUS_SUCCESS);
    // Deleting the same value again reports it as missing, just as a read does.
    EXPECT_EQ(ZwDeleteValueKey(key, &count), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Read(key, u"Count", type, data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Set(key, u"Odd", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}),
              STATUS_INVALID_PARAMETER); // not kept by the store
}

TEST_F(RegistryServicesTest, ShortBuffersGetTheRequiredLengthAndWhatFits) {
    // The "Abc" value holds 10 data bytes and "Nil" holds none.
    HANDLE key = MakeKey(u"\\Registry\\Machine\\Software");
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(Set(key, u"Abc", REG_BINARY, data), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"Nil", REG_BINARY, {}), STATUS_SUCCESS);

    // Name "Abc" is 6 bytes: the full layouts put the data after a 26-byte head,
    // aligned to 4 (28) or 8 (32).
    const struct {
        const char* name;
        std::u16string value;
        KEY_VALUE_INFORMATION_CLASS informationClass;
        // fixed is the header before the variable part. Basic has TitleIndex, Type and NameLength
        // (12). Full adds DataOffset and DataLength (20). Partial has TitleIndex, Type and
        // DataLength (12). The Align64 partial form keeps only Type and DataLength (8). For
        // example, partial's complete size is 12 + 10 = 22.
        ULONG fixed;
        ULONG complete;
    } layouts[] = {
        {"basic", u"Abc", KeyValueBasicInformation, 12, 18},
        {"full", u"Abc", KeyValueFullInformation, 20, 38},
        {"full, 64-bit aligned", u"Abc", KeyValueFullInformationAlign64, 20, 42},
        {"full, no data", u"Nil", KeyValueFullInformation, 20, 26},
        {"partial", u"Abc", KeyValuePartialInformation, 12, 22},
        {"partial, 64-bit aligned", u"Abc", KeyValuePartialInformationAlign64, 8, 18},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Bytes reference;
        ULONG needed = 0;
        // A query with exactly the complete length gives the reference bytes that each shorter
        // answer is compared against.
        ASSERT_EQ(Query(key, layout.value, layout.informationClass, layout.complete, reference, needed),
                  STATUS_SUCCESS);
        EXPECT_EQ(needed, layout.complete);

        // Below fixed, the answer is STATUS_BUFFER_TOO_SMALL with nothing written. From fixed up
        // to complete - 1 it is STATUS_BUFFER_OVERFLOW with a partial answer. Every reply reports
        // the complete length.
        const struct {
            ULONG length;
            NTSTATUS expected;
        } sizes[] = {
            {0, STATUS_BUFFER_TOO_SMALL},
            {layout.fixed - 1, STATUS_BUFFER_TOO_SMALL},
            {layout.fixed, layout.fixed == layout.complete ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW},
            {layout.complete - 1, STATUS_BUFFER_OVERFLOW},
        };
        for (const auto& size : sizes) {
            SCOPED_TRACE(size.length);
            Bytes buffer;
            needed = 0;
            EXPECT_EQ(Query(key, layout.value, layout.informationClass, size.length, buffer, needed),
                      size.expected);
            EXPECT_EQ(needed, layout.complete);
            // What was written is what the complete answer has there; nothing beyond it.
            const ULONG written = size.expected == STATUS_BUFFER_TOO_SMALL ? 0 : size.length;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + written, reference.begin()));
            EXPECT_TRUE(
                std::all_of(buffer.begin() + written, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
        }
    }

    Bytes buffer;
    ULONG needed = 0;
    ASSERT_EQ(Query(key, u"Nil", KeyValueFullInformation, 64, buffer, needed), STATUS_SUCCESS);
    // For a value without data, the test expects DataOffset to be all ones.
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data())->DataOffset, 0xFFFFFFFFu);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Abc");
    // A query must be given somewhere to report the result length.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), 64, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        ZwQueryValueKey(key, &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), buffer.data(), 64, &needed),
        STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryServicesTest, EnumerationFollowsCreationOrder) {
    HANDLE key = MakeKey(u"\\Registry\\Machine\\Software");
    // The names are set in non-alphabetical order and with mixed case, so the enumeration must
    // keep both the creation order and each name's case.
    for (const char16_t* name : {u"Beta", u"alpha", u"Gamma"}) {
        ASSERT_EQ(Set(key, name, REG_DWORD, {0, 0, 0, 0}), STATUS_SUCCESS);
    }
    std::vector<std::u16string> names;
    UCHAR buffer[256];
    ULONG needed = 0;
    ULONG index = 0;
    NTSTATUS status;
    // index++ advances the index on every call. The loop stops at the first status other than
    // success, which must be STATUS_NO_MORE_ENTRIES.
    while ((status = ZwEnumerateValueKey(key, index++, KeyValueBasicInformation, buffer, sizeof buffer,
                                         &needed)) == STATUS_SUCCESS) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        // NameLength is in bytes and the name has no terminator, so it is halved to get the count
        // of UTF-16 units.
        names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Beta", u"alpha", u"Gamma"}));
}

TEST_F(RegistryServicesTest, DeviceKeysResolveFromThePathsOfThePdo) {
    static const KxDriverModule bus{"Bus", "BUS", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
                                        driver->DriverUnload = [](PDRIVER_OBJECT) {};
                                        return STATUS_SUCCESS;
                                    }};
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(KxLoadDriver(&bus, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    HANDLE key = nullptr;
    // Before any paths are set for the PDO, its driver key cannot be opened.
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    // A relative path is refused. The call below shows that both the \Registry form and the HKLM
    // form are accepted.
    EXPECT_EQ(KxSetDeviceRegistryPaths(pdo, "Software\\Class", nullptr), STATUS_OBJECT_NAME_INVALID);
    ASSERT_EQ(KxSetDeviceRegistryPaths(
                  pdo, "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{C}\\0000",
                  "HKLM\\System\\CurrentControlSet\\Enum\\USB\\VID_1\\1\\Device Parameters"),
              STATUS_SUCCESS);

    // CURRENT_HWPROFILE places the key under Hardware Profiles\Current. A type of zero, DRIVER and
    // DEVICE together, or an unknown bit is refused.
    const struct {
        ULONG type;
        NTSTATUS expected;
        std::string path;
    } cases[] = {
        {PLUGPLAY_REGKEY_DRIVER, STATUS_SUCCESS,
         "HKLM\\System\\CurrentControlSet\\Control\\Class\\{C}\\0000"},
        {PLUGPLAY_REGKEY_DEVICE, STATUS_SUCCESS,
         "HKLM\\System\\CurrentControlSet\\Enum\\USB\\VID_1\\1\\Device Parameters"},
        {PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE, STATUS_SUCCESS,
         "HKLM\\System\\CurrentControlSet\\Hardware "
         "Profiles\\Current\\System\\CurrentControlSet\\Control\\Class\\{"
         "C}\\0000"},
        {0, STATUS_INVALID_PARAMETER, ""},
        {PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_DEVICE, STATUS_INVALID_PARAMETER, ""},
        {PLUGPLAY_REGKEY_DRIVER | 8, STATUS_INVALID_PARAMETER, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // key is reset so a failed case cannot leave an earlier handle in it. Handles opened here
        // are not kept, so they are closed in the loop.
        key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, c.type, KEY_READ, &key), c.expected);
        if (NT_SUCCESS(c.expected)) {
            std::string path;
            EXPECT_TRUE(KxRegistryKeyPath(key, &path));
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        }
    }

    // The settings record's round trip: written through one open, read through the next.
    const ULONG driverKeyType = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    // The record is written through one open of the hardware-profile driver key, closed, and read
    // back through a new open.
    Bytes record(1884, 0x5A);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, driverKeyType, KEY_WRITE, &key), STATUS_SUCCESS);
    EXPECT_EQ(Set(key, u"MixerKALIX16160", REG_BINARY, record), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, driverKeyType, KEY_READ, &key), STATUS_SUCCESS);
    // This handle is added to handles_ so TearDown closes it.
    handles_.push_back(key);
    Bytes buffer;
    ULONG needed = 0;
    // 88 spare bytes hold the header and name. The head is 20 bytes plus 30 for the 15-character
    // name, which is 50, aligned to 52. Then 52 + 1884 = 1936 fits in 1972.
    ASSERT_EQ(Query(key, u"MixerKALIX16160", KeyValueFullInformation, 1884 + 88, buffer, needed),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    EXPECT_EQ(info->Type, REG_BINARY);
    ASSERT_EQ(info->DataLength, 1884u);
    // DataOffset counts from the start of the buffer.
    EXPECT_EQ(Bytes(buffer.begin() + info->DataOffset, buffer.begin() + info->DataOffset + 1884), record);

    // The device is deleted before its driver is unloaded, and unloading must succeed.
    IoDeleteDevice(pdo);
    EXPECT_EQ(KxUnloadDriver(driver, nullptr), STATUS_SUCCESS);
}

TEST_F(RegistryServicesTest, HandlesMustBeOpenKeysOfExistingKeys) {
    HANDLE key = MakeKey(u"\\Registry\\Machine\\Software");
    HANDLE doomed = MakeKey(u"\\Registry\\Machine\\Software\\Doomed");
    // doomed is removed from handles_ because the test closes it itself. TearDown would otherwise
    // close it a second time.
    handles_.pop_back();
    ASSERT_EQ(ZwClose(doomed), STATUS_SUCCESS);
    EXPECT_EQ(Set(doomed, u"V", REG_DWORD, {0, 0, 0, 0}), STATUS_INVALID_HANDLE);

    PKEVENT event = nullptr;
    ASSERT_EQ(KxCreateEventObject(NotificationEvent, FALSE, &event), STATUS_SUCCESS);
    HANDLE eventHandle = nullptr;
    ASSERT_EQ(KxCreateKernelHandle(event, 0, &eventHandle), STATUS_SUCCESS);
    // Dropping the creation reference leaves the event alive through its handle until the ZwClose
    // below.
    ObDereferenceObject(event);
    EXPECT_EQ(Set(eventHandle, u"V", REG_DWORD, {0, 0, 0, 0}), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ZwClose(eventHandle), STATUS_SUCCESS);

    HANDLE gone = MakeKey(u"\\Registry\\Machine\\Software\\Gone");
    // The key is deleted in the store behind an open handle. Later writes through that handle
    // report the key as deleted.
    ASSERT_EQ(store_->DeleteKey("HKLM\\Software\\Gone"), kalix::registry::RegStatus::Ok);
    EXPECT_EQ(Set(gone, u"V", REG_DWORD, {0, 0, 0, 0}), STATUS_KEY_DELETED);

    // With no store attached, both opening a key and writing through a handle opened earlier
    // report not found. The store is attached again so TearDown can close the kept handles.
    KxKernelSetRegistryStore(nullptr);
    HANDLE none = nullptr;
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\Software", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Set(key, u"V", REG_DWORD, {0, 0, 0, 0}), STATUS_OBJECT_NAME_NOT_FOUND);
    KxKernelSetRegistryStore(store_.get());
}

} // namespace
} // namespace kalix::nt::io_test
