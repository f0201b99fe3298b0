// The LinkWEAVE patch bay's geometry and its edits of the routing matrix, apart from any
// window: jack columns and hit boxes, cables found in and written to the matrix, and
// the shape of a cable.
//
// The matrix is the settings record's 64 LinkWEAVE entries (kind x 16 + entry). It comes
// from files and other programs, so nothing in it is trusted: a cable exists only for a
// source with sendEnable set whose target kind is a destination kind (MME or ASIO) and
// whose target port is one of the bay's destination jacks (0-9); nothing outside the
// matrix is ever indexed.
#pragma once

#include "platform/gui/gdi.h"
#include "shared/settings_record.h"

#include <cstddef>
#include <optional>

namespace kalix::panelkit {

enum class JackSide { Source, Destination };

struct Jack {
    uint32_t kind = 0; // client kind (0 MME, 1 WDM, 2 ASIO, 3 INPUT)
    JackSide side = JackSide::Source;
    uint32_t index = 0;
    bool operator==(const Jack&) const = default;
};

struct JackColumn {
    const char* label;
    uint32_t kind;
    JackSide side;
    uint32_t jacks;
    int boxX;
};

inline constexpr std::size_t kJackColumnCount = 6;
// "INPUT", MME "OUT", MME "IN", WDM "OUT", ASIO "OUT", ASIO "IN", left to right.
extern const JackColumn kJackColumns[kJackColumnCount];

inline constexpr int kJackTop = 52;
inline constexpr int kJackPitch = 23;
inline constexpr int kJackBoxWidth = 23;
inline constexpr int kJackBoxHeight = 12;
inline constexpr uint32_t kPatchEntries = 10; // entries 0-9 of each kind
// Where a drag follows the pointer, and the area repainted meanwhile.
inline constexpr RECT kDragArea{41, 41, 310, 450};
inline constexpr RECT kDragRepaint{40, 40, 310, 450};

// The column of a jack, or null for a jack the bay does not have.
const JackColumn* ColumnOf(const Jack& jack);
RECT JackBox(const Jack& jack);
// Where a cable ends: the box's centre moved by one pixel right and down.
POINT JackCentre(const Jack& jack);
std::optional<Jack> JackAt(POINT client);

using RoutingMatrix = LinkWeaveEntry*; // kLinkWeaveEntryCount entries

LinkWeaveEntry& Entry(RoutingMatrix matrix, uint32_t kind, uint32_t index);
// The destination jack of a source's cable, when it has one.
std::optional<Jack> CableEnd(RoutingMatrix matrix, const Jack& source);
// One source whose cable ends on `destination`: first in kind order, then entry order.
std::optional<Jack> SourceInto(RoutingMatrix matrix, const Jack& destination);
// Removes the source's cable: the destination's receiveEnable drops by one (not below
// 0) and the source's words 0, 2, 3 and 4 become 0.
void RemoveCable(RoutingMatrix matrix, const Jack& source);
// Connects a source to a destination, removing the source's old cable first.
void ConnectCable(RoutingMatrix matrix, const Jack& source, const Jack& destination);
// Entries 0-9 of every kind: words 0-5 become 0, hwSourcePort -1.
void ResetRouting(RoutingMatrix matrix);

// The four points of a cable's cubic Bézier curve, sagging below its lower end.
struct CableCurve {
    POINT points[4];
};
CableCurve CableBetween(POINT source, POINT destination);

} // namespace kalix::panelkit
