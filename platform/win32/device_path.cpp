#include "platform/win32/device_path.h"

namespace {

constexpr std::u16string_view kWin32Device = u"\\\\?\\";
constexpr std::u16string_view kWin32DeviceDot = u"\\\\.\\";
constexpr std::u16string_view kGlobalRoot = u"GLOBALROOT\\";
constexpr std::u16string_view kKernelLink = u"\\??\\";

// Only the letters of `text` are uppercased (ASCII a to z), so `prefix` must already be uppercase.
// All other characters must match exactly.
bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool KxKernelPathOfDevicePath(std::u16string_view devicePath, std::u16string* kernelPath) {
    if (!devicePath.starts_with(kWin32Device) && !devicePath.starts_with(kWin32DeviceDot)) {
        return false;
    }
    // Both accepted prefixes are four characters long, so one size strips either of them.
    const std::u16string_view rest = devicePath.substr(kWin32Device.size());
    if (rest.empty()) {
        return false;
    }
    if (StartsWithFolded(rest, kGlobalRoot)) {
        *kernelPath = u"\\" + std::u16string(rest.substr(kGlobalRoot.size()));
    } else {
        *kernelPath = std::u16string(kKernelLink) + std::u16string(rest);
    }
    return true;
}

std::u16string KxDevicePathOfKernelLink(std::u16string_view kernelLink) {
    if (!kernelLink.starts_with(kKernelLink)) {
        return std::u16string(kernelLink);
    }
    return std::u16string(kWin32Device) + std::u16string(kernelLink.substr(kKernelLink.size()));
}
