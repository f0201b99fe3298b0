// How other programs find the control panel: the named mutex that keeps it to one instance
// and the class of its message window, which takes a settings record by WM_COPYDATA. The
// panel creates both; the command-line tool and the ASIO driver look them up.
#pragma once

#include <cstdint>

namespace kalix {

// Named object of the window station, created by the panel with initial ownership.
inline constexpr const char16_t* kPanelInstanceMutexName = u"QELK16-088FA840-B10D-11D7-BC36-006067709674";

// Named mutex of the window station held by whoever reads the settings record to change
// it and write it back (the command-line tool, the panel), so that two such changes at
// once cannot lose one of them.
inline constexpr const char16_t* kSettingsRecordMutexName = u"KALIX16-SettingsRecord-5C0E7A12";

// Window class of the panel's message window (a top-level window of the panel process).
inline constexpr const char16_t* kPanelWindowClass = u"KALIX16 Class";

// dwData of the WM_COPYDATA that carries a settings record.
inline constexpr uintptr_t kPanelSettingsTag = 2;

} // namespace kalix
