/*
 * Device interface enumeration for SetupDi callers. SetupDiGetClassDevs asks the kernel transport
 * for the interfaces of one class and keeps their device paths in a set;
 * SetupDiEnumDeviceInterfaces hands out members of that set, and SetupDiGetDeviceInterfaceDetail
 * copies a member's path out as UTF-16 or UTF-8. Sets live in a process-wide map keyed by handle
 * until SetupDiDestroyDeviceInfoList. Each call looks its handle up first and holds its own
 * reference, so a set destroyed meanwhile stays valid until that call ends. A member record names
 * its set by serial, so one set refuses records handed out by another.
 */
#include "platform/win32/setup_api.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text/utf.h"
#include "platform/win32/device_path.h"
#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/nt_status_errors.h"
#include "platform/win32/win_device_errors.h"

namespace {

struct DeviceInfoSet {
    // Goes into the upper 32 bits of each member record's Reserved, tying the record to this set.
    ULONG_PTR serial; // names the set in the members it hands out
    GUID interfaceClass;
    // Filled once when the set is made; enumeration and detail calls read it without asking the
    // transport again.
    std::vector<std::u16string> devicePaths;
};

// Open sets by handle, so that a stale or made-up handle is an error and not a crash.
struct OpenSets {
    std::mutex lock;
    // Holding shared_ptrs lets a call keep its set after it releases the lock.
    std::map<HDEVINFO, std::shared_ptr<DeviceInfoSet>> sets;
    ULONG_PTR nextSerial = 1;
};

OpenSets& TheOpenSets() {
    static OpenSets open;
    return open;
}

std::shared_ptr<DeviceInfoSet> FindSet(HDEVINFO handle) {
    OpenSets& open = TheOpenSets();
    std::lock_guard lock(open.lock);
    auto it = open.sets.find(handle);
    return it != open.sets.end() ? it->second : nullptr;
}

template <typename Result> Result Fail(DWORD error, Result result) {
    SetLastError(error);
    return result;
}

// Flags outside these three are refused, and PRESENT and DEVICEINTERFACE must both be given, so
// every set is the present interfaces of one class.
constexpr DWORD kServedFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE | DIGCF_PROFILE;
constexpr DWORD kRequiredFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

HDEVINFO GetClassDevs(const GUID* classGuid, bool hasEnumerator, DWORD flags) {
    if ((flags & ~kServedFlags) != 0 || (flags & kRequiredFlags) != kRequiredFlags) {
        return Fail(ERROR_INVALID_FLAGS, INVALID_HANDLE_VALUE);
    }
    // Filtering by enumerator is not offered, so any enumerator is refused.
    if (classGuid == nullptr || hasEnumerator) {
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    auto set = std::make_shared<DeviceInfoSet>();
    set->interfaceClass = *classGuid;
    // With no kernel transport the set is created empty, and enumerating it gives
    // ERROR_NO_MORE_ITEMS at index 0.
    if (std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport(); transport != nullptr) {
        std::vector<std::u16string> links;
        const NTSTATUS status = transport->EnumerateInterfaces(*classGuid, &links);
        if (!NT_SUCCESS(status)) {
            KxSetLastErrorFromStatus(status);
            return INVALID_HANDLE_VALUE;
        }
        for (const std::u16string& link : links) {
            set->devicePaths.push_back(KxDevicePathOfKernelLink(link));
        }
    }
    OpenSets& open = TheOpenSets();
    std::lock_guard lock(open.lock);
    set->serial = open.nextSerial++;
    // The set's address serves as the handle, but the map decides whether a handle is live, so a
    // destroyed or made-up handle fails the lookup.
    HDEVINFO handle = set.get();
    open.sets.emplace(handle, std::move(set));
    return handle;
}

// The member `data` names, or -1 with the error set.
long MemberOf(const DeviceInfoSet& set, PSP_DEVICE_INTERFACE_DATA data) {
    if (data == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, -1L);
    }
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER, -1L);
    }
    // The low 32 bits hold index plus one: a Reserved of (3 << 32) | 1 is member 1 of the set with
    // serial 3 and returns index 0. A low half of 0, a member past the end or another set's serial
    // is refused.
    const ULONG_PTR member = data->Reserved & 0xFFFFFFFFu;
    if ((data->Reserved >> 32) != set.serial || member == 0 || member > set.devicePaths.size()) {
        return Fail(ERROR_INVALID_PARAMETER, -1L);
    }
    return static_cast<long>(member - 1);
}

// The size query and the copy, common to both forms: `path` holds the characters of the
// form (with no zero), `Char` their type.
template <typename Detail, typename Char>
BOOL GetDetail(const std::basic_string<Char>& path, Detail* detail, DWORD detailSize, LPDWORD requiredSize) {
    // Includes the terminating zero: a 10-character path takes 22 bytes as WCHAR or 11 as CHAR,
    // and needed adds the offset of DevicePath to that.
    const size_t pathBytes = (path.size() + 1) * sizeof(Char);
    const size_t needed = offsetof(Detail, DevicePath) + pathBytes;
    if (needed > 0xFFFFFFFFu) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The size is reported before any buffer check, so a call with no buffer still learns how much
    // to allocate.
    if (requiredSize != nullptr) {
        *requiredSize = static_cast<DWORD>(needed);
    }
    if (detail == nullptr) {
        // A null buffer with size 0 is the size query and fails with ERROR_INSUFFICIENT_BUFFER; a
        // null buffer with a nonzero size is a caller error.
        return Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER, FALSE);
    }
    // cbSize must be the fixed structure size, not the buffer size, and the buffer must have room
    // for at least one character after the header.
    if (detail->cbSize != sizeof(Detail) || detailSize < offsetof(Detail, DevicePath) + sizeof(Char)) {
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    if (detailSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memcpy(detail->DevicePath, path.c_str(), pathBytes);
    return TRUE;
}

template <typename Detail, typename Char, typename Convert>
BOOL GetInterfaceDetail(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data, Detail* detail, DWORD detailSize,
                        LPDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData, Convert convert) {
    std::shared_ptr<DeviceInfoSet> set = FindSet(handle);
    if (set == nullptr) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // Device info data is not filled in, so asking for it is refused.
    if (deviceInfoData != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const long member = MemberOf(*set, data);
    if (member < 0) {
        return FALSE;
    }
    std::basic_string<Char> path;
    // Only the A form can fail here, when the path cannot be converted to UTF-8.
    if (!convert(set->devicePaths[static_cast<size_t>(member)], path)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    return GetDetail<Detail, Char>(path, detail, detailSize, requiredSize);
}

} // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
    (void)hwndParent;
    return GetClassDevs(ClassGuid, Enumerator != nullptr, Flags);
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
    (void)hwndParent;
    return GetClassDevs(ClassGuid, Enumerator != nullptr, Flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    std::shared_ptr<::DeviceInfoSet> set = FindSet(DeviceInfoSet);
    if (set == nullptr) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (DeviceInfoData != nullptr || InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    // A different class GUID and an index past the end both end the enumeration; callers count up
    // from 0 until ERROR_NO_MORE_ITEMS.
    if (!IsEqualGUID(*InterfaceClassGuid, set->interfaceClass) || MemberIndex >= set->devicePaths.size()) {
        return Fail(ERROR_NO_MORE_ITEMS, FALSE);
    }
    DeviceInterfaceData->InterfaceClassGuid = set->interfaceClass;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // Member index 0 of the set with serial 3 is stored as (3 << 32) | 1, which MemberOf decodes
    // back to index 0.
    DeviceInterfaceData->Reserved = (set->serial << 32) | (ULONG_PTR{MemberIndex} + 1);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, LPDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    auto same = [](const std::u16string& path, std::u16string& out) {
        out = path;
        return true;
    };
    return GetInterfaceDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, WCHAR>(
        DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
        RequiredSize, DeviceInfoData, same);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, LPDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    auto utf8 = [](const std::u16string& path, std::string& out) { return KxUtf16ToUtf8(path, out); };
    return GetInterfaceDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, CHAR>(
        DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
        RequiredSize, DeviceInfoData, utf8);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    OpenSets& open = TheOpenSets();
    std::lock_guard lock(open.lock);
    // Erasing drops the map's reference; calls already holding the set finish with it, and later
    // calls with this handle fail with ERROR_INVALID_HANDLE.
    if (open.sets.erase(DeviceInfoSet) == 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}
