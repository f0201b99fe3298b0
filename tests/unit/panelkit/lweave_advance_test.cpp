// The device-routing window: cables patched with the mouse edit the record in place.
#include "kit_test_support.h"
#include "panelkit/routing_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalix::panelkit::testing {
namespace {

// Kind indices in the matrix; each kind owns kChannelSlotsPerKind consecutive entries, as At
// shows.
constexpr uint32_t kMme = 0;
constexpr uint32_t kWdm = 1;
constexpr uint32_t kAsio = 2;
constexpr uint32_t kInput = 3;

Jack Source(uint32_t kind, uint32_t index) {
    return Jack{kind, JackSide::Source, index};
}
Jack Destination(uint32_t kind, uint32_t index) {
    return Jack{kind, JackSide::Destination, index};
}

// Shows and paints the window, pumps, then clears the owner's calls, so each test counts only the
// notifications it causes.
class LweaveAdvanceTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        // On the heap alone, so that a write outside the 64 entries is caught.
        matrix_.assign(kLinkWeaveEntryCount, LinkWeaveEntry{0, 0, 0, 0, 0, 0, kNoHardwareSource});
        owner_ = MakeOwner(ownerCalls_);
        window_ = CreateLweaveAdvanceWindow(nullptr, owner_, matrix_.data());
        ASSERT_NE(window_, nullptr) << GetLastError();
        ShowWindow(window_, SW_SHOW);
        UpdateWindow(window_);
        Pump();
        ownerCalls_.Clear();
    }
    // Entry for slot `index` of `kind`: kind * kChannelSlotsPerKind + index.
    LinkWeaveEntry& At(uint32_t kind, uint32_t index) { return matrix_[kind * kChannelSlotsPerKind + index]; }
    // Pumps first so commands posted to the owner have arrived before they are counted.
    size_t Notifications() {
        Pump();
        return Commands(ownerCalls_, kLweaveAdvanceCommand).size();
    }

    std::vector<LinkWeaveEntry> matrix_;
    Recorder ownerCalls_;
    HWND owner_ = nullptr;
    HWND window_ = nullptr;
};

// A new window starts hidden, sized to LW_F_VIRTUAL (310 x 312), with its frame at (5, 38). Its
// menu's first item is the reset command.
TEST_F(LweaveAdvanceTest, IsCreatedHiddenAtItsPlaceWithTheBackgroundsSizeAndAResetMenu) {
    Recorder calls;
    const HWND owner = MakeOwner(calls);
    std::vector<LinkWeaveEntry> matrix(kLinkWeaveEntryCount);
    const HWND fresh = CreateLweaveAdvanceWindow(nullptr, owner, matrix.data());
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(IsWindowVisible(fresh));
    RECT client{};
    GetClientRect(fresh, &client);
    EXPECT_EQ(client.right, 310);
    EXPECT_EQ(client.bottom, 312);
    RECT frame{};
    GetWindowRect(fresh, &frame);
    EXPECT_EQ(frame.left, 5);
    EXPECT_EQ(frame.top, 38);
    char16_t title[32] = {};
    GetWindowTextW(fresh, title, 32);
    EXPECT_EQ(std::u16string(title), u"LinkWEAVE");
    EXPECT_EQ(GetMenuItemID(GetMenu(fresh), 0), kLweaveResetMenuId);
}

// Patching source Input 2 to destination MME 4 sets the source's sendEnable, targetKind 0 (MME),
// programWord 1 and targetPort 4, and raises MME 4's receive count. It sends one notification and
// releases capture. Dragging from destination ASIO 9 to source WDM 7 gives targetKind 2, the ASIO
// index.
TEST_F(LweaveAdvanceTest, DraggingInput3ToMmeIn5PatchesACable) {
    DragJacks(window_, Source(kInput, 2), Destination(kMme, 4));
    EXPECT_EQ(At(kInput, 2).sendEnable, 1);
    EXPECT_EQ(At(kInput, 2).targetKind, 0);
    EXPECT_EQ(At(kInput, 2).programWord, 1);
    EXPECT_EQ(At(kInput, 2).targetPort, 4);
    EXPECT_EQ(At(kMme, 4).receiveEnable, 1);
    EXPECT_EQ(Notifications(), 1u);
    EXPECT_EQ(GetCapture(), nullptr);
    // From the destination end to a source works the same way.
    DragJacks(window_, Destination(kAsio, 9), Source(kWdm, 7));
    EXPECT_EQ(At(kWdm, 7).targetKind, 2);
    EXPECT_EQ(At(kWdm, 7).targetPort, 9);
    EXPECT_EQ(At(kAsio, 9).receiveEnable, 1);
    Snapshot(window_, "panelkit_linkweave_patched");
}

// None of the four drags leaves a cable, and a cable lifted at its destination and dropped nowhere
// is removed. Six notifications for six drags show each finished drag notifies, even one that
// changes nothing.
TEST_F(LweaveAdvanceTest, ADropAnywhereButOnTheOtherSideLeavesNoCable) {
    const POINT nowhere{150, 290};
    const struct {
        Jack from;
        POINT to;
    } drops[] = {
        {Source(kMme, 1), nowhere},
        {Source(kMme, 1), JackCentre(Source(kAsio, 1))},           // same side
        {Destination(kMme, 3), JackCentre(Destination(kAsio, 3))}, // same side
        {Destination(kMme, 3), POINT{5, 5}},                       // outside the drag area
    };
    for (const auto& drop : drops) {
        Drag(window_, JackCentre(drop.from), drop.to);
    }
    for (const LinkWeaveEntry& entry : matrix_) {
        EXPECT_EQ(entry.sendEnable, 0);
        EXPECT_EQ(entry.receiveEnable, 0);
    }
    // A cable dragged off its destination and dropped nowhere is gone.
    DragJacks(window_, Source(kMme, 1), Destination(kAsio, 2));
    Drag(window_, JackCentre(Destination(kAsio, 2)), nowhere);
    EXPECT_EQ(At(kMme, 1).sendEnable, 0);
    EXPECT_EQ(At(kAsio, 2).receiveEnable, 0);
    EXPECT_EQ(Notifications(), 6u);
}

// A press and release on the same end lifts the cable and drops it back, leaving every field as
// before.
TEST_F(LweaveAdvanceTest, ClickingEitherEndOfACableLeavesItWhereItWas) {
    DragJacks(window_, Source(kAsio, 4), Destination(kMme, 6));
    for (const Jack& end : {Source(kAsio, 4), Destination(kMme, 6)}) {
        Click(window_, JackCentre(end));
        EXPECT_EQ(At(kAsio, 4).sendEnable, 1);
        EXPECT_EQ(At(kAsio, 4).targetKind, 0);
        EXPECT_EQ(At(kAsio, 4).targetPort, 6);
        EXPECT_EQ(At(kMme, 6).receiveEnable, 1);
    }
}

// receiveEnable counts the sources on a destination. Lifting at the destination removes the source
// of the lowest kind, so MME 2 goes and Input 0 stays.
TEST_F(LweaveAdvanceTest, TwoSourcesOnOneDestinationCountTwoAndRemovingOneLeavesOne) {
    DragJacks(window_, Source(kInput, 0), Destination(kAsio, 3));
    DragJacks(window_, Source(kMme, 2), Destination(kAsio, 3));
    EXPECT_EQ(At(kAsio, 3).receiveEnable, 2);
    // Lifting at the destination takes the first source in kind order: MME before INPUT.
    Drag(window_, JackCentre(Destination(kAsio, 3)), POINT{150, 290});
    EXPECT_EQ(At(kAsio, 3).receiveEnable, 1);
    EXPECT_EQ(At(kMme, 2).sendEnable, 0);
    EXPECT_EQ(At(kInput, 0).sendEnable, 1);
}

// Re-patching a source moves it: MME 1's count falls to 0 and ASIO 8's rises to 1.
TEST_F(LweaveAdvanceTest, ConnectingAConnectedSourceElsewhereLowersItsOldDestination) {
    DragJacks(window_, Source(kInput, 5), Destination(kMme, 1));
    DragJacks(window_, Destination(kAsio, 8), Source(kInput, 5));
    EXPECT_EQ(At(kMme, 1).receiveEnable, 0);
    EXPECT_EQ(At(kAsio, 8).receiveEnable, 1);
    EXPECT_EQ(At(kInput, 5).targetKind, 2);
    EXPECT_EQ(At(kInput, 5).targetPort, 8);
}

// A drag that starts outside every jack and ends on a plugged destination removes that cable.
TEST_F(LweaveAdvanceTest, ReleasingOnAJackAfterPressingOutsideEveryJackTakesItsCableOff) {
    DragJacks(window_, Source(kWdm, 0), Destination(kMme, 0));
    Drag(window_, POINT{150, 290}, JackCentre(Destination(kMme, 0)));
    EXPECT_EQ(At(kWdm, 0).sendEnable, 0);
    EXPECT_EQ(At(kMme, 0).receiveEnable, 0);
}

// Each off button toggles linkMute in entry 0 of its kind and checks itself. Each click notifies,
// so three clicks give three notifications.
TEST_F(LweaveAdvanceTest, TheOffButtonsToggleLinkMuteOfTheirKind) {
    const struct {
        WORD id;
        POINT at;
        uint32_t kind;
    } buttons[] = {{6272, {95, 42}, kMme}, {6273, {182, 42}, kWdm}, {6274, {230, 42}, kAsio}};
    for (const auto& button : buttons) {
        Click(window_, button.at);
        EXPECT_EQ(At(button.kind, 0).linkMute, 1);
        EXPECT_EQ(SendMessageW(GetDlgItem(window_, button.id), BM_GETCHECK, 0, 0), BST_CHECKED);
    }
    EXPECT_EQ(Notifications(), 3u);
    Click(window_, buttons[1].at);
    EXPECT_EQ(At(kWdm, 0).linkMute, 0);
    EXPECT_EQ(SendMessageW(GetDlgItem(window_, 6273), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    // The record decides what the buttons show at the next paint.
    At(kAsio, 0).linkMute = 0;
    InvalidateRect(window_, nullptr, FALSE);
    UpdateWindow(window_);
    EXPECT_EQ(SendMessageW(GetDlgItem(window_, 6274), BM_GETCHECK, 0, 0), BST_UNCHECKED);
}

// Cancel leaves the record as it is. OK clears entries 0 to 9 of every kind and sets their
// hwSourcePort to -1, leaving entry 12 alone. It notifies once and keeps the window visible. Two
// boxes are recorded, one for each reset.
TEST_F(LweaveAdvanceTest, ResetAsksFirstAndClearsEntriesZeroToNine) {
    DragJacks(window_, Source(kInput, 9), Destination(kAsio, 9));
    At(kMme, 12).sendEnable = 1; // beyond the bay: never touched
    At(kMme, 12).hwSourcePort = 4;
    gui::ScriptModalAnswer({gui::ModalKind::MessageBox, IDCANCEL, {}, {}});
    SendMessageW(window_, WM_COMMAND, kLweaveResetMenuId, 0);
    EXPECT_EQ(At(kInput, 9).sendEnable, 1);
    ownerCalls_.Clear();
    SendMessageW(window_, WM_COMMAND, kLweaveResetMenuId, 0); // the default answer: OK
    for (uint32_t kind = 0; kind < kClientKindCount; ++kind) {
        for (uint32_t i = 0; i < 10; ++i) {
            const LinkWeaveEntry& entry = At(kind, i);
            EXPECT_EQ(entry.sendEnable | entry.receiveEnable | entry.targetKind | entry.programWord |
                          entry.targetPort | entry.linkMute,
                      0);
            EXPECT_EQ(entry.hwSourcePort, -1);
        }
    }
    EXPECT_EQ(At(kMme, 12).sendEnable, 1);
    EXPECT_EQ(At(kMme, 12).hwSourcePort, 4);
    EXPECT_EQ(Notifications(), 1u);
    EXPECT_TRUE(IsWindowVisible(window_));
    const auto boxes = gui::ModalRecords();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].caption, u"Reset LinkWEAVE settings");
    EXPECT_EQ(boxes[1].text, u"Are you sure ?");
    EXPECT_EQ(boxes[1].style & MB_TYPEMASK, MB_OKCANCEL);
}

// Sending entries with targets the test expects not to count as cables: kinds 7, -1 and 3, ports
// 15, -6 and INT_MAX, and a WDM target. They must be drawn and edited without reaching outside the
// matrix.
TEST_F(LweaveAdvanceTest, ARecordWithImpossibleTargetsIsDrawnAndEditedWithinTheMatrix) {
    const struct {
        uint32_t kind;
        uint32_t index;
        int32_t targetKind;
        int32_t targetPort;
    } wild[] = {{kInput, 0, 7, 3}, {kInput, 1, -1, 2}, {kMme, 0, 0, 15}, {kMme, 1, 2, -6},
                {kAsio, 0, 1, 2},  {kWdm, 2, 2, 10},   {kWdm, 3, 3, 0},  {kAsio, 7, 0, 2147483647}};
    for (const auto& w : wild) {
        At(w.kind, w.index).sendEnable = 1;
        At(w.kind, w.index).targetKind = w.targetKind;
        At(w.kind, w.index).targetPort = w.targetPort;
    }
    // A negative receive count and a count of 3 that no source backs.
    At(kMme, 2).receiveEnable = -5;
    At(kAsio, 2).receiveEnable = 3; // counts a cable nobody sends
    InvalidateRect(window_, nullptr, FALSE);
    UpdateWindow(window_);
    Snapshot(window_, "panelkit_linkweave_wild_record");
    // None of them is a cable: a click on its source changes nothing.
    for (const auto& w : wild) {
        Click(window_, JackCentre(Source(w.kind, w.index)));
        EXPECT_EQ(At(w.kind, w.index).sendEnable, 1);
        EXPECT_EQ(At(w.kind, w.index).targetKind, w.targetKind);
        EXPECT_EQ(At(w.kind, w.index).targetPort, w.targetPort);
    }
    // Patching one makes it a cable without lowering any count for its old target.
    const std::vector<LinkWeaveEntry> before = matrix_;
    DragJacks(window_, Source(kAsio, 0), Destination(kMme, 9));
    EXPECT_EQ(At(kAsio, 0).targetKind, 0);
    EXPECT_EQ(At(kAsio, 0).targetPort, 9);
    EXPECT_EQ(At(kMme, 9).receiveEnable, 1);
    for (uint32_t e = 0; e < kLinkWeaveEntryCount; ++e) {
        if (e != kAsio * kChannelSlotsPerKind && e != kMme * kChannelSlotsPerKind + 9) {
            EXPECT_EQ(matrix_[e].receiveEnable, before[e].receiveEnable) << e;
        }
    }
    // ASIO 2's unbacked count goes from 3 to 4. MME 2's count of -5 ends at 1 after one cable, not
    // -4.
    DragJacks(window_, Destination(kAsio, 2), Source(kMme, 5));
    EXPECT_EQ(At(kAsio, 2).receiveEnable, 4);
    DragJacks(window_, Source(kInput, 4), Destination(kMme, 2));
    EXPECT_EQ(At(kMme, 2).receiveEnable, 1);
}

// Taking capture away mid-drag ends the drag with one notification, and the cable lifted at its
// source stays removed.
TEST_F(LweaveAdvanceTest, ADragWhoseMouseIsTakenAwayEndsAndTellsTheOwner) {
    DragJacks(window_, Source(kMme, 3), Destination(kMme, 3));
    ownerCalls_.Clear();
    Press(window_, JackCentre(Source(kMme, 3))); // lifts the cable
    MoveTo(window_, POINT{150, 200});
    SetCapture(owner_);
    EXPECT_EQ(Notifications(), 1u);
    ReleaseCapture();
    EXPECT_EQ(At(kMme, 3).sendEnable, 0);
    EXPECT_EQ(At(kMme, 3).receiveEnable, 0);
    // No jack stays lit and a later click starts afresh.
    Click(window_, JackCentre(Destination(kAsio, 0)));
    EXPECT_EQ(At(kAsio, 0).receiveEnable, 0);
}

// While dragging, the pixel just below the cursor at (240, 230) is yellowish: red and green above
// 150, blue below 60. The close command afterwards only hides the window.
TEST_F(LweaveAdvanceTest, ADragDrawsTheRubberBandAndTheCloseBoxOnlyHides) {
    DragJacks(window_, Source(kMme, 0), Destination(kAsio, 5));
    DragJacks(window_, Source(kInput, 6), Destination(kMme, 8));
    Press(window_, JackCentre(Source(kWdm, 2)));
    MoveTo(window_, POINT{200, 200});
    MoveTo(window_, POINT{240, 230});
    UpdateWindow(window_);
    const COLORREF band = gui::ClientPixel(window_, 240, 233);
    EXPECT_GT(GetRValue(band), 150);
    EXPECT_GT(GetGValue(band), 150);
    EXPECT_LT(GetBValue(band), 60);
    Snapshot(window_, "panelkit_linkweave_dragging");
    Release(window_, POINT{240, 230});

    SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
    Pump();
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_FALSE(IsWindowVisible(window_));
}

} // namespace
} // namespace kalix::panelkit::testing

namespace kalix::panelkit::testing {
namespace {

// The simpler bay: columns MME OUT, MME IN, ASIO OUT, ASIO IN at x 12, 66, 120, 174; rows 20
// pixels apart from y 44; boxes 22 x 14.
POINT BayJack(int column, int row) {
    // Jack centre: column x 12 + 54 * column plus half the 22-wide box, row y 44 + 20 * row plus
    // half the 14-high box. Column 3, row 2 gives (185, 91).
    return POINT{12 + 54 * column + 11, 44 + 20 * row + 7};
}

// The simpler bay, id 700, edits the same record layout. MME OUT 1 to ASIO IN 3 sets entry 0 to
// target kind 2, port 2, and raises the ASIO entry 2 count. A click on the plugged jack pulls the
// cable, and the ASIO mute key sets linkMute in the first ASIO entry. These three edits give three
// commands.
TEST_F(KitTest, TheSimplerBayPatchesAndMutesTheSameRecord) {
    std::vector<LinkWeaveEntry> matrix(kLinkWeaveEntryCount,
                                       LinkWeaveEntry{0, 0, 0, 0, 0, 0, kNoHardwareSource});
    Recorder calls;
    const HWND parent = MakeOwner(calls, 300, 260);
    const HWND bay = CreateLweaveBay(nullptr, parent, 700, 10, 10, matrix.data());
    ASSERT_NE(bay, nullptr);
    Drag(bay, BayJack(0, 0), BayJack(3, 2)); // MME OUT 1 -> ASIO IN 3
    EXPECT_EQ(matrix[0].sendEnable, 1);
    EXPECT_EQ(matrix[0].targetKind, 2);
    EXPECT_EQ(matrix[0].targetPort, 2);
    EXPECT_EQ(matrix[2 * kChannelSlotsPerKind + 2].receiveEnable, 1);
    Click(bay, BayJack(3, 2)); // a click on a plugged jack pulls the cable
    EXPECT_EQ(matrix[0].sendEnable, 0);
    EXPECT_EQ(matrix[2 * kChannelSlotsPerKind + 2].receiveEnable, 0);
    Click(GetDlgItem(bay, 702), POINT{5, 5}); // the ASIO mute key
    EXPECT_EQ(matrix[2 * kChannelSlotsPerKind].linkMute, 1);
    Pump();
    EXPECT_EQ(Commands(calls, 700).size(), 3u);
    Snapshot(parent, "panelkit_simple_bay");
}

} // namespace
} // namespace kalix::panelkit::testing
