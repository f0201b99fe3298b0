// Fuzz target over the control request dispatcher of an embedded machine: arbitrary
// blocks, buffer lengths and control codes, sent with KxProcessDeviceControl by an
// embedded client process (never a program process, so no address reaches this
// program's own memory) whose user memory holds a few allocations the block may point
// into. The device's transfers are stepped between requests so the engine runs on
// whatever the requests left behind. Any bugcheck aborts; at exit the client ends, the
// machine shuts down, and pool left behind aborts too.
//
// Input: a 16-byte header, then up to 128 bytes of block (zero-padded).
//   0      code: below 0xF0 the control code, else the u32 at 12
//   1, 2   input and output length: below 200 the block's 128, else (value - 200) x 5
//   3, 4   below 240: group 1 + [3] % 3 and command [4] % 24 replace the block's
//   5      low two bits: IN/OUT transfer pairs completed after the request
//   6..11  one selector per u64 slot 16, 24, 32, 48, 72, 80 (see Substitute)
//   12..15 the raw code
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host/machine.h"
#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/process_io.h"
#include "platform/nt/user_memory.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSlotOffsets[] = {16, 24, 32, 48, 72, 80};

struct World {
    std::string folder;
    std::unique_ptr<kalix::host::Machine> machine;
    PEPROCESS client = nullptr;
    HANDLE file = nullptr;
    HANDLE event = nullptr;
    UCHAR* buffers = nullptr; // the request's input and output
    UCHAR* regions[4] = {};   // read-write page, two read-write pages, read-only page, freed page
};

World* g_world = nullptr;

void Fail(const char* what) {
    std::fprintf(stderr, "control_dispatch_fuzz: %s\n", what);
    std::abort();
}

UCHAR* AllocateIn(PEPROCESS process, SIZE_T bytes, ULONG protection) {
    PVOID address = nullptr;
    if (KxProcessAllocateUserMemory(process, bytes, protection, &address) != STATUS_SUCCESS) {
        Fail("user memory");
    }
    return static_cast<UCHAR*>(address);
}

void ShutDown() {
    World* world = g_world;
    g_world = nullptr;
    if (KxTerminateProcess(world->client, STATUS_SUCCESS) != STATUS_SUCCESS) {
        Fail("the client did not end");
    }
    ObDereferenceObject(world->client);
    const SIZE_T left = world->machine->Shutdown();
    const SIZE_T driverLeft = KxPoolOutstandingForDriver("Kalix16Drv");
    std::filesystem::remove_all(world->folder);
    if (left != 0 || driverLeft != 0) {
        Fail("pool left at shutdown");
    }
    delete world;
}

World* Boot() {
    auto* world = new World;
    char pattern[] = "/tmp/kalix16-control-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        Fail("state folder");
    }
    world->folder = pattern;
    kalix::host::MachineConfig config;
    config.stateFolder = world->folder;
    config.pacing = kalix::host::Pacing::Stepped;
    config.clock = KxClockKind::Virtual;
    config.drivers = kalix::host::StandardDrivers();
    std::string error;
    world->machine = kalix::host::Machine::Boot(config, error);
    if (world->machine == nullptr) {
        Fail(error.c_str());
    }
    if (KxCreateEmbeddedProcess("fuzz client", &world->client) != STATUS_SUCCESS) {
        Fail("client process");
    }
    const std::vector<std::u16string> links = KxEnumerateDeviceInterfaces(kalix::kDeviceInterfaceClass);
    if (links.size() != 1) {
        Fail("no device interface");
    }
    UNICODE_STRING path;
    path.Buffer = const_cast<WCHAR*>(links[0].c_str());
    path.Length = static_cast<USHORT>(links[0].size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    if (KxProcessOpenDevice(world->client, &path, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &world->file) != STATUS_SUCCESS ||
        KxProcessCreateEvent(world->client, FALSE, FALSE, &world->event) != STATUS_SUCCESS) {
        Fail("device or event");
    }
    world->buffers = AllocateIn(world->client, kPage, PAGE_READWRITE);
    world->regions[0] = AllocateIn(world->client, kPage, PAGE_READWRITE);
    world->regions[1] = AllocateIn(world->client, 2 * kPage, PAGE_READWRITE);
    world->regions[2] = AllocateIn(world->client, kPage, PAGE_READONLY);
    world->regions[3] = AllocateIn(world->client, kPage, PAGE_READWRITE);
    if (KxProcessFreeUserMemory(world->client, world->regions[3]) != STATUS_SUCCESS) {
        Fail("free");
    }
    std::atexit(ShutDown);
    return world;
}

// Selector s for a u64 slot: below 64 the block's own value; 64..159 an address in one
// of the regions; 160..191 the u64 kept at the start of region 0 (where a created shared
// buffer's address lands when the block says so) plus an offset; 192..223 the client's
// event handle; 224..239 null; 240..255 an address that wraps at the end of the space.
ULONGLONG Substitute(const World& world, uint8_t s, ULONGLONG own) {
    if (s < 64) {
        return own;
    }
    if (s < 160) {
        const unsigned step = s - 64;
        return reinterpret_cast<ULONG_PTR>(world.regions[step % 4]) + (step / 4) * 170;
    }
    if (s < 192) {
        ULONGLONG kept = 0;
        std::memcpy(&kept, world.regions[0], sizeof(kept));
        return kept + (s - 160) * 512ull;
    }
    if (s < 224) {
        return reinterpret_cast<ULONG_PTR>(world.event);
    }
    if (s < 240) {
        return 0;
    }
    return ~0ull - (s & 0xF) * 16ull;
}

ULONG Length(uint8_t selector) {
    return selector < 200 ? 128 : (selector - 200u) * 5u;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (g_world == nullptr) {
        g_world = Boot();
    }
    World& world = *g_world;
    uint8_t header[kHeaderBytes] = {};
    if (size > 0) {
        std::memcpy(header, data, std::min(size, kHeaderBytes));
    }
    kalix::ControlRequestBlock block{};
    if (size > kHeaderBytes) {
        std::memcpy(block.bytes, data + kHeaderBytes, std::min(size - kHeaderBytes, sizeof(block.bytes)));
    }
    if (header[3] < 240) {
        block.Set(kalix::control_request::kGroup, 1u + header[3] % 3u);
        block.Set(kalix::control_request::kCommand, header[4] % 24u);
    }
    for (std::size_t i = 0; i < std::size(kSlotOffsets); ++i) {
        ULONGLONG own = 0;
        std::memcpy(&own, block.bytes + kSlotOffsets[i], sizeof(own));
        const ULONGLONG value = Substitute(world, header[6 + i], own);
        std::memcpy(block.bytes + kSlotOffsets[i], &value, sizeof(value));
    }
    ULONG code = kalix::kControlRequestCode;
    if (header[0] >= 0xF0) {
        std::memcpy(&code, header + 12, sizeof(code));
    }
    std::memset(world.buffers, 0, kPage);
    std::memcpy(world.buffers, block.bytes, sizeof(block.bytes));
    IO_STATUS_BLOCK io{};
    (void)KxProcessDeviceControl(world.client, world.file, code, world.buffers, Length(header[1]),
                                 world.buffers, Length(header[2]), &io);
    for (unsigned i = 0; i < (header[5] & 3u); ++i) {
        (void)world.machine->Device(0).StepIn();
        (void)world.machine->Device(0).StepOut();
    }
    return 0;
}
