// UTF-16 (WCHAR) and UTF-8 conversion for the user-mode platform layer: wide strings
// of the Win32 calls become the UTF-8 that libxml2, file names and the registry store
// use, and back. Pure functions, any thread.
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
