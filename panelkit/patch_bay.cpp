// The patch bay's geometry and matrix edits.
#include "panelkit/patch_bay.h"

#include <cstdint>

namespace kalix::panelkit {

// Each row gives a column's label, client kind, side, jack count and box x. Each kind and side
// pair appears at most once, so at most one column matches a jack.
const JackColumn kJackColumns[kJackColumnCount] = {
    {"INPUT", 3, JackSide::Source, 10, 41},        {"MME OUT", 0, JackSide::Source, 8, 89},
    {"MME IN", 0, JackSide::Destination, 10, 128}, {"WDM OUT", 1, JackSide::Source, 8, 176},
    {"ASIO OUT", 2, JackSide::Source, 8, 224},     {"ASIO IN", 2, JackSide::Destination, 10, 263},
};

const JackColumn* ColumnOf(const Jack& jack) {
    for (const JackColumn& column : kJackColumns) {
        if (column.kind == jack.kind && column.side == jack.side) {
            // The first column with a matching kind and side decides. An index at or past its jack
            // count yields null, as MME OUT index 8 does.
            return jack.index < column.jacks ? &column : nullptr;
        }
    }
    return nullptr;
}

RECT JackBox(const Jack& jack) {
    const JackColumn* column = ColumnOf(jack);
    if (column == nullptr) {
        return RECT{0, 0, 0, 0};
    }
    // MME OUT index 2 gives top 52 + 2 x 23 = 98 and the box {89, 98, 112, 110}. An unknown jack
    // gets an empty box, which contains no point.
    const int top = kJackTop + kJackPitch * static_cast<int>(jack.index);
    return RECT{column->boxX, top, column->boxX + kJackBoxWidth, top + kJackBoxHeight};
}

POINT JackCentre(const Jack& jack) {
    const RECT box = JackBox(jack);
    // For that box, the centre is ((89 + 112) / 2 + 1, (98 + 110) / 2 + 1) = (101, 105).
    return POINT{(box.left + box.right) / 2 + 1, (box.top + box.bottom) / 2 + 1};
}

std::optional<Jack> JackAt(POINT client) {
    for (const JackColumn& column : kJackColumns) {
        for (uint32_t i = 0; i < column.jacks; ++i) {
            const Jack jack{column.kind, column.side, i};
            const RECT box = JackBox(jack);
            if (PtInRect(&box, client)) {
                return jack;
            }
        }
    }
    return std::nullopt;
}

LinkWeaveEntry& Entry(RoutingMatrix matrix, uint32_t kind, uint32_t index) {
    // There is no bounds check here. Each caller in this file first passes its jacks through
    // ColumnOf or loops within kClientKindCount and kPatchEntries.
    return matrix[kind * kChannelSlotsPerKind + index];
}

std::optional<Jack> CableEnd(RoutingMatrix matrix, const Jack& source) {
    if (source.side != JackSide::Source || ColumnOf(source) == nullptr) {
        return std::nullopt;
    }
    const LinkWeaveEntry& entry = Entry(matrix, source.kind, source.index);
    // targetPort is checked before its cast, so a negative port never becomes a huge index. A
    // negative targetKind is cast but rejected just after, and ColumnOf rejects WDM and INPUT
    // targets and ports past a column's jacks.
    if (entry.sendEnable == 0 || entry.targetPort < 0) {
        return std::nullopt;
    }
    const Jack end{static_cast<uint32_t>(entry.targetKind), JackSide::Destination,
                   static_cast<uint32_t>(entry.targetPort)};
    if (entry.targetKind < 0 || ColumnOf(end) == nullptr) {
        return std::nullopt;
    }
    return end;
}

std::optional<Jack> SourceInto(RoutingMatrix matrix, const Jack& destination) {
    for (uint32_t kind = 0; kind < kClientKindCount; ++kind) {
        for (uint32_t i = 0; i < kPatchEntries; ++i) {
            const Jack source{kind, JackSide::Source, i};
            // Several sources may share one destination; only the first found is returned.
            if (const auto end = CableEnd(matrix, source); end.has_value() && *end == destination) {
                return source;
            }
        }
    }
    return std::nullopt;
}

void RemoveCable(RoutingMatrix matrix, const Jack& source) {
    if (source.side != JackSide::Source || ColumnOf(source) == nullptr) {
        return;
    }
    if (const auto end = CableEnd(matrix, source); end.has_value()) {
        // The destination's count drops before the source's fields are cleared, since CableEnd
        // reads them. A source whose fields form no valid cable is still cleared but changes no
        // count.
        int32_t& count = Entry(matrix, end->kind, end->index).receiveEnable;
        count = count > 0 ? count - 1 : 0;
    }
    LinkWeaveEntry& entry = Entry(matrix, source.kind, source.index);
    entry.sendEnable = 0;
    entry.targetKind = 0;
    entry.programWord = 0;
    entry.targetPort = 0;
}

void ConnectCable(RoutingMatrix matrix, const Jack& source, const Jack& destination) {
    if (source.side != JackSide::Source || destination.side != JackSide::Destination ||
        ColumnOf(source) == nullptr || ColumnOf(destination) == nullptr) {
        return;
    }
    LinkWeaveEntry& entry = Entry(matrix, source.kind, source.index);
    // Removing the old cable decrements its destination's count first, so reconnecting to the same
    // destination leaves that count unchanged overall.
    if (entry.sendEnable != 0) {
        RemoveCable(matrix, source);
    }
    entry.sendEnable = 1;
    entry.targetKind = static_cast<int32_t>(destination.kind);
    entry.programWord = 1; // the cable ends on a recording input
    entry.targetPort = static_cast<int32_t>(destination.index);
    int32_t& count = Entry(matrix, destination.kind, destination.index).receiveEnable;
    // A count of zero or below restarts at 1, and one at INT32_MAX stays there: -3 becomes 1, and
    // 2 becomes 3.
    count = count <= 0 ? 1 : (count < INT32_MAX ? count + 1 : count);
}

void ResetRouting(RoutingMatrix matrix) {
    for (uint32_t kind = 0; kind < kClientKindCount; ++kind) {
        for (uint32_t i = 0; i < kPatchEntries; ++i) {
            // Entries from kPatchEntries upward in each kind keep their values.
            Entry(matrix, kind, i) = LinkWeaveEntry{0, 0, 0, 0, 0, 0, kNoHardwareSource};
        }
    }
}

CableCurve CableBetween(POINT source, POINT destination) {
    // Both branches start the curve at the upper end and put both control points under the lower
    // end. Source (100, 98) to destination (140, 200) gives control points (100, 221) and (140,
    // 221).
    if (source.y < destination.y) {
        return CableCurve{
            {source, {source.x, destination.y + 21}, {destination.x, destination.y + 21}, destination}};
    }
    return CableCurve{{destination, {destination.x, source.y + 20}, {source.x, source.y + 20}, source}};
}

} // namespace kalix::panelkit
