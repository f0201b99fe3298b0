// Caller addresses named in the block, field by field: every address that is not the
// caller's accessible memory for the whole length fails the request with
// STATUS_ACCESS_VIOLATION, changes nothing in the engine and writes nothing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "engine/stream/stream_device.h"
#include "tests/machine/control/control_fixture.h"

namespace kalix::control_test {
namespace {

// Every test allocation is one page, so `tail + kPage` is the address just past the tail page.
constexpr SIZE_T kPage = 4096;
// Marker byte written over every test page before a request. Any other byte found there afterwards
// means the driver wrote the caller's memory.
constexpr UCHAR kUntouched = 0xCD;

// One embedded address slot of one command. The block's other fields are preset to values the
// command accepts, so only the planted address decides the outcome.
struct Field {
    const char* name;
    ControlRequestBlock block; // everything but the address
    cr::Slot<uint64_t> address;
    // Bytes the request touches at the address. The straddling and wrapping cases are placed from
    // this length.
    ULONG length;
    bool writes; // the request writes the caller's memory
};

// The count of 100 matches the 100-byte length that the SendCodecBytes field declares.
ControlRequestBlock Codec(ULONG count) {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::SendCodecBytes);
    block.Set(cr::kByteCount, count);
    return block;
}

// The 64-byte block length matches the field length of 64.
ControlRequestBlock Firmware() {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::WriteFirmwareBlock);
    block.Set(cr::kFirmwareBlockLength, 64);
    block.Set(cr::kFirmwareBlockNumber, 3);
    return block;
}

// The field length of 8 is the variable that receives the mapped address, which is why this field
// counts as a write.
ControlRequestBlock SharedBuffer() {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::CreateSharedBuffer);
    block.Set(cr::kSharedBufferSize, 4096);
    block.Set(cr::kSharedBufferKey, 0x77);
    return block;
}

// The three settings commands share one 1884-byte record address. Only GetSettings writes it; the
// two apply commands only read it.
std::vector<Field> Fields() {
    return {
        {"GetSettings", NewControlRequest(SettingsCommand::GetSettings), cr::kSettingsAddress, 1884, true},
        {"ApplySettings", NewControlRequest(SettingsCommand::ApplySettings), cr::kSettingsAddress, 1884,
         false},
        {"ApplyAndSaveSettings", NewControlRequest(SettingsCommand::ApplyAndSaveSettings),
         cr::kSettingsAddress, 1884, false},
        {"SendCodecBytes", Codec(100), cr::kDataAddress, 100, false},
        {"WriteFirmwareBlock", Firmware(), cr::kFirmwareBlockAddress, 64, false},
        {"CreateSharedBuffer", SharedBuffer(), cr::kDataAddress, 8, true},
    };
}

// Adds a before-and-after check of engine state on top of the control fixture.
class CallerMemoryTest : public ControlTest {
protected:
    // The engine state a refused request must leave as it was.
    struct Snapshot {
        SettingsRecord settings;
        int32_t codecBytes;
        SIZE_T sharedBlocks;
        BOOLEAN updating;
    };
    // Captures the settings record, the bytes readable in the codec ring, the outstanding "Qel2"
    // pool allocations and whether a USB firmware update is running.
    Snapshot Take() {
        return {Engine()->settings, kalix::RingReadAvailable(&Engine()->m_CodecRingBuffer),
                KxPoolOutstanding(KX_TAG("Qel2")), StreamUsbFirmwareUpdateRunning(Stream()->usb)};
    }
    void ExpectUnchanged(const Snapshot& before) {
        const Snapshot after = Take();
        // The whole record is compared byte by byte, so a partial copy into the settings also
        // fails.
        EXPECT_EQ(std::memcmp(&before.settings, &after.settings, sizeof(SettingsRecord)), 0);
        EXPECT_EQ(before.codecBytes, after.codecBytes);
        EXPECT_EQ(before.sharedBlocks, after.sharedBlocks);
        EXPECT_EQ(before.updating, after.updating);
    }
    // The page is filled while still read-write, and protection changes only afterwards. Each page
    // therefore starts with the marker whatever its final protection.
    UCHAR* Filled(ULONG protection) {
        UCHAR* page = Allocate(kPage);
        std::memset(page, kUntouched, kPage);
        if (protection != PAGE_READWRITE) {
            EXPECT_EQ(KxProcessProtectUserMemory(client_->process, page, protection), STATUS_SUCCESS);
        }
        return page;
    }
};

TEST_F(CallerMemoryTest, EveryEmbeddedAddressIsCheckedForItsWholeLength) {
    UCHAR* readOnly = Filled(PAGE_READONLY);
    UCHAR* noAccess = Filled(PAGE_NOACCESS);
    // A page whose next page is no memory of the client, whichever way the host places
    // mappings: of two fresh pages the upper one is freed again.
    std::set<UCHAR*> starts{client_->blockPage, readOnly, noAccess};
    // Each attempt keeps the lower of two fresh pages and frees the upper one. The lower page is
    // the tail only if no page the test still holds sits right above it. Example: lower 0x10000
    // with nothing held at 0x11000 makes 0x10000 the tail. Kept pages that fail stay in `starts`,
    // so later attempts cannot land next to them.
    UCHAR* tail = nullptr;
    for (int attempt = 0; attempt < 8 && tail == nullptr; ++attempt) {
        UCHAR* one = Filled(PAGE_READWRITE);
        UCHAR* other = Filled(PAGE_READWRITE);
        UCHAR* lower = std::min(one, other);
        Free(std::max(one, other));
        starts.insert(lower);
        if (starts.count(lower + kPage) == 0) {
            tail = lower;
        }
    }
    // After eight failed attempts the test stops here rather than run the straddle case against a
    // mapped neighbour.
    ASSERT_NE(tail, nullptr) << "no page without a neighbour of the client's";
    // Freed last, so that no other allocation of the test takes its place.
    UCHAR* freed = Allocate(kPage);
    Free(freed);
    for (const Field& field : Fields()) {
        struct Case {
            const char* name;
            ULONGLONG address;
            bool onlyForWrites;
        };
        // Worked placements for GetSettings (length 1884): the straddle case starts 942 bytes
        // before the tail's end, so 942 bytes fall past it. The wrap case starts at 2^64-1-942, so
        // start plus length overflows past zero. The kernel case points into the engine's own
        // settings. The read-only case only matters for fields that write.
        const Case cases[] = {
            {"null", 0, false},
            {"freed", Address(freed), false},
            {"runs past the end", Address(tail + kPage - field.length / 2), false},
            {"wraps", ~0ull - field.length / 2, false},
            {"kernel memory", Address(&Engine()->settings), false},
            {"no access", Address(noAccess), false},
            {"read-only", Address(readOnly), true},
        };
        for (const Case& c : cases) {
            if (c.onlyForWrites && !field.writes) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << field.name << ", " << c.name);
            const Snapshot before = Take();
            // The block is copied per case, so each case starts from the field's preset block with
            // only the address changed.
            ControlRequestBlock block = field.block;
            block.Set(field.address, c.address);
            const ControlRequestBlock sent = block;
            EXPECT_EQ(Status(block), STATUS_ACCESS_VIOLATION);
            // Send copies the page back into `block`, so any byte the refused request wrote into
            // the block shows up here.
            EXPECT_EQ(std::memcmp(block.bytes, sent.bytes, sizeof(block.bytes)), 0);
            ExpectUnchanged(before);
            // The tail page must still hold only the marker: the straddle case may not write even
            // the part that lies in accessible memory.
            EXPECT_TRUE(std::all_of(tail, tail + kPage, [](UCHAR b) { return b == kUntouched; }));
        }
        // Protection is lifted only for this check and restored afterwards, so the next field's
        // read-only case again meets a read-only page.
        EXPECT_EQ(KxProcessProtectUserMemory(client_->process, readOnly, PAGE_READWRITE), STATUS_SUCCESS);
        EXPECT_TRUE(std::all_of(readOnly, readOnly + kPage, [](UCHAR b) { return b == kUntouched; }));
        EXPECT_EQ(KxProcessProtectUserMemory(client_->process, readOnly, PAGE_READONLY), STATUS_SUCCESS);
    }
}

TEST_F(CallerMemoryTest, AValidAddressAtTheVeryEndOfAnAllocationIsServed) {
    for (const Field& field : Fields()) {
        SCOPED_TRACE(field.name);
        UCHAR* page = Allocate(kPage);
        // Fields are matched by slot offset. The three settings commands get the engine's current
        // record, so the apply commands receive a record taken from the engine itself.
        if (field.address.offset == cr::kSettingsAddress.offset) {
            std::memcpy(page + kPage - field.length, &Engine()->settings, field.length);
        }
        ControlRequestBlock block = field.block;
        // The address is chosen so the access ends exactly on the page's last byte. A check that
        // reads one byte too far would refuse it.
        block.Set(field.address, Address(page + kPage - field.length));
        EXPECT_EQ(Status(block), STATUS_SUCCESS);
    }
}

// Another thread of the caller frees the buffer while the request runs: the request
// either copies the whole record or fails, and never touches memory that is gone.
TEST_F(CallerMemoryTest, MemoryFreedDuringTheRequestFailsItCleanly) {
    constexpr int kRounds = 40;
    int served = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        UCHAR* record = Allocate(kPage);
        // `go` is set just before the request, so the free races with the request's own access to
        // the record.
        std::atomic<bool> go{false};
        std::thread freer([&] {
            while (!go.load()) {
            }
            // The free is expected to succeed even while a request is using the address.
            EXPECT_EQ(KxProcessFreeUserMemory(client_->process, record), STATUS_SUCCESS);
        });
        ControlRequestBlock block = NewControlRequest(SettingsCommand::GetSettings);
        block.Set(cr::kSettingsAddress, Address(record));
        go.store(true);
        const NTSTATUS status = Status(block);
        freer.join();
        // Which outcome occurs depends on timing. Any status other than these two fails the round.
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_ACCESS_VIOLATION) << KxStatusName(status);
        (status == STATUS_SUCCESS ? served : refused) += 1;
    }
    EXPECT_EQ(served + refused, kRounds);
}

} // namespace
} // namespace kalix::control_test
