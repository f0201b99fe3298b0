// The two LinkWEAVE tool windows: the device-routing patch bay (Arv_LweaveAdvanceClass)
// and the output-channel map (Arv_OutputRoutingClass). Both are popup windows with a
// dialog frame and a one-item menu bar "Reset", owned by the window that creates them,
// created hidden at screen position (5, 38) with the client size of their background
// picture. They edit the caller's settings record in place through the pointers given
// here (which must outlive the windows), post WM_COMMAND (their command id, the window)
// to the owner after every change, and hide instead of closing on the close box.
// Owning thread only.
#pragma once

#include "panelkit/kit.h"
#include "shared/settings_record.h"

namespace kalix::panelkit {

inline constexpr WORD kLweaveAdvanceCommand = 3328;
inline constexpr WORD kOutputRoutingCommand = 3072;
inline constexpr WORD kLweaveResetMenuId = 6528;
inline constexpr WORD kOutputResetMenuId = 6529;
// The "OFF" buttons over the MME, WDM and ASIO "OUT" columns.
inline constexpr WORD kLinkMuteButtonFirstId = 6272;
// Output rows r = 0-7.
inline constexpr WORD kIncrementButtonFirstId = 6288;
inline constexpr WORD kDecrementButtonFirstId = 6400;
inline constexpr WORD kChannelNumberFirstId = 6416;
inline constexpr WORD kStereoLinkButtonId = 6448;
inline constexpr int kOutputRows = 8;

// "LinkWEAVE": cables dragged from sources (hardware inputs, MME/WDM/ASIO playback) to
// MME and ASIO recording inputs. `matrix`: the record's kLinkWeaveEntryCount entries.
HWND CreateLweaveAdvanceWindow(HINSTANCE instance, HWND owner, LinkWeaveEntry* matrix,
                               WORD commandId = kLweaveAdvanceCommand);
// "LinkWEAVE Routing": the playback channel (0-7) of each of the eight outputs.
// `outputSource`: the record's eight entries.
HWND CreateOutputRoutingWindow(HINSTANCE instance, HWND owner, int32_t* outputSource,
                               WORD commandId = kOutputRoutingCommand);

// The simpler patch bay (Arv_LweaveClass): a child control with MME and ASIO playback
// sources and recording destinations, 8 ports each, and a mute button per source kind
// ("LWEAVEMUTE" / "LWEAVEMUTE_F", ids `id` + 1 and + 2). WM_COMMAND (id, 0, the bay) to
// the parent after every change.
HWND CreateLweaveBay(HINSTANCE instance, HWND parent, int id, int x, int y, LinkWeaveEntry* matrix);

} // namespace kalix::panelkit
