// UTF-16 (WCHAR) and UTF-8 conversion, the one place both directions are written: the
// kernel substitute (registry names, the kernel log) and the user-mode layer (Win32
// wide strings to the UTF-8 of libxml2, file names and the registry store) use it.
// Pure functions, any thread, any IRQL (they allocate: not for completion paths).
#pragma once

#include <string>
#include <string_view>

// False (`out` then holds nothing meaningful) when `text` holds an unpaired surrogate.
bool KxUtf16ToUtf8(std::u16string_view text, std::string& out);
// For printing only: an unpaired surrogate becomes U+FFFD.
std::string KxUtf16ToUtf8Lossy(std::u16string_view text);
// False (`out` then holds nothing meaningful) when `text` is not well-formed UTF-8 (overlong forms,
// surrogates and values beyond U+10FFFF included).
bool KxUtf8ToUtf16(std::string_view text, std::u16string& out);
// For text that should be well-formed but is not checked: each byte where no well-formed
// sequence starts becomes U+FFFD and decoding goes on at the next byte.
std::u16string KxUtf8ToUtf16Lossy(std::string_view text);
