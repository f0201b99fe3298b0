// The engine context: everything the signal path of the engine driver keeps between
// periods — channel tables, stream rings, active masks, LinkWEAVE port rings and their
// counters, output map and banks, pre-roll and half state, the current settings record —
// plus the two seams through which later parts plug in: the streaming operations
// (ENGINE_STREAM_OPS) and the period hooks (ENGINE_PERIOD_HOOKS).
//
// Creation and destruction run at PASSIVE_LEVEL (device start and stop). The context
// and its own ring storage are nonpaged pool; nothing here allocates after creation.
#pragma once

#include "engine/packing/packet_layout.h"
#include "platform/nt/ntkernel.h"
#include "shared/channel_model.h"
#include "shared/client_kinds.h"
#include "shared/ring_buffer.h"
#include "shared/settings_record.h"
#include "shared/status_block.h"

struct MIX_KERNELS;
struct ENGINE_CONTEXT;
// A stream object of the streaming engine (opaque here); the context only records
// whether one exists.
struct ENGINE_STREAM;
// The streaming engine that implements ENGINE_STREAM_OPS (opaque here).
struct STREAM_ENGINE;

using kalix::RingBuffer;
using kalix::SampleWord;

constexpr ULONG ENGINE_KIND_COUNT = kalix::kClientKindCount;
constexpr ULONG ENGINE_DIRECTION_COUNT = kalix::kDirectionCount;
constexpr ULONG ENGINE_CHANNEL_COUNT = kalix::kChannelSlotsPerKind;
constexpr ULONG ENGINE_HALF_COUNT = 2;
constexpr ULONG ENGINE_PORT_COUNT = 16; // LinkWEAVE ports per kind
constexpr ULONG ENGINE_OUTPUT_SLOTS = 16;

constexpr ULONG KIND_MME = static_cast<ULONG>(kalix::ClientKind::MME);
constexpr ULONG KIND_DOLBY = static_cast<ULONG>(kalix::ClientKind::DOLBY);
constexpr ULONG KIND_ASIO = static_cast<ULONG>(kalix::ClientKind::ASIO);
constexpr ULONG KIND_INPUT = static_cast<ULONG>(kalix::ClientKind::INPUT);
constexpr ULONG DIRECTION_PLAYBACK = static_cast<ULONG>(kalix::Direction::Playback);
constexpr ULONG DIRECTION_CAPTURE = static_cast<ULONG>(kalix::Direction::Capture);

// Output banks: interleaved frames of the 8 output ports.
constexpr ULONG OUTPUT_BANK_BYTES = 32768;
constexpr ULONG OUTPUT_BANK_FRAMES = OUTPUT_BANK_BYTES / (kalix::kOutputPortCount * sizeof(SampleWord));
constexpr ULONG OUTPUT_FRAMES_PER_PACKET = OUT_FRAMES_PER_PACKET;
// The audio byte rings are used as arrays of fixed slots, one USB packet each.
constexpr ULONG AUDIO_SLOT_BYTES = PACKET_SLOT_BYTES;
constexpr ULONG OUTPUT_PACKET_STAGE_BYTES =
    OUTPUT_FRAMES_PER_PACKET * kalix::kOutputPortCount * sizeof(SampleWord);
constexpr ULONG INPUT_FRAME_WORDS = kalix::kInputPortCount;
constexpr ULONG INPUT_FRAME_BYTES = INPUT_FRAME_WORDS * sizeof(SampleWord);
static_assert(kalix::kOutputPortCount == OUT_PORTS && kalix::kInputPortCount == IN_PORTS);
static_assert(OUTPUT_PACKET_STAGE_BYTES == OUT_SOURCE_BYTES, "the packer reads one staged slot per packet");
static_assert(INPUT_FRAME_BYTES == IN_FRAME_BYTES);
static_assert(OUTPUT_BANK_FRAMES >= kalix::kMaxIrpBuffers * OUTPUT_FRAMES_PER_PACKET,
              "a bank holds the deepest transfer's frames");

constexpr ULONG SILENCE_BLOCK_BYTES = 16384;
constexpr LONG LINK_PORT_RING_SAMPLES = 4096;
constexpr ULONG LINK_PORT_RING_BYTES = LINK_PORT_RING_SAMPLES * sizeof(SampleWord);
// Kinds MME and ASIO have port rings; DOLBY and INPUT have none.
constexpr ULONG LINK_PORT_RING_KINDS = 2;
constexpr ULONG LINK_PORT_BLOCK_BYTES = LINK_PORT_RING_KINDS * ENGINE_PORT_COUNT * LINK_PORT_RING_BYTES;

constexpr ULONG ASIO_RING_SAMPLES = 262144;
constexpr ULONG AUDIO_BYTE_RING_BYTES = 262144;
constexpr ULONG OUT_AUDIO_RING_STORAGE_BYTES = 1048576;
constexpr ULONG MIDI_OUT_RING_BYTES = 2048;
constexpr ULONG CODEC_RING_BYTES = 1024;
constexpr ULONG MIDI_IN_RING_BYTES = 512;

constexpr ULONG ENGINE_CONTEXT_TAG = KX_TAG("Qel6");
constexpr ULONG ENGINE_BUFFER_TAG = KX_TAG("Qel5");

// One half of a client channel: its first sample and the distance between samples. The
// registering side (control requests, child interface) guarantees a stride of at least 1
// and room for 1024 samples at that stride, in nonpaged or locked memory.
struct ENGINE_CHANNEL_BUFFER {
    SampleWord* address; // null: the channel is skipped, for reading and writing
    LONG stride;         // in samples
};

// The streaming engine's operations that channel activation and settings application
// call. All run at PASSIVE_LEVEL in the caller's thread, holding no engine lock.
// Results are NTSTATUS; which failures are acted upon is stated at the callers.
struct ENGINE_STREAM_OPS {
    NTSTATUS (*StartStreams)(ENGINE_CONTEXT* engine);
    // Stops every stream and clears the running flag when no stream object remains.
    NTSTATUS (*StopStreams)(ENGINE_CONTEXT* engine);
    // Silences the OUT transfer buffers; calls EngineCoreResetMixState for the rest.
    NTSTATUS (*ResetBuffers)(ENGINE_CONTEXT* engine);
    // Per-rate stream state; calls EngineCoreResetStreamState for the rings.
    void (*ResetStreamState)(ENGINE_CONTEXT* engine);
    NTSTATUS (*SetSampleRate)(ENGINE_CONTEXT* engine, ULONG rate);
    NTSTATUS (*SetIrpBuffers)(ENGINE_CONTEXT* engine, ULONG count);
    // Device requests around a (re)start: the rate, the device mode, the streaming
    // alternate settings.
    NTSTATUS (*SendRateToDevice)(ENGINE_CONTEXT* engine, ULONG rate);
    NTSTATUS (*ReapplyDeviceMode)(ENGINE_CONTEXT* engine);
    NTSTATUS (*SelectStreamingAlternates)(ENGINE_CONTEXT* engine);
};

// Called at DISPATCH_LEVEL: PlaybackPeriod from CallPlaybackPeriodHook, after the output
// lock is released; CapturePeriod from RunInputPeriods, with the input lock held. The
// period event is set after the capture callback. Any member may be null.
struct ENGINE_PERIOD_HOOKS {
    void (*PlaybackPeriod)(ENGINE_CONTEXT* engine, PVOID context);
    void (*CapturePeriod)(ENGINE_CONTEXT* engine, PVOID context);
    PVOID context;
    PRKEVENT clientPeriodEvent;
};

// The fields are grouped by who may change them and under which lock. "Output lock",
// "input lock" and "MIDI IN lock" are the spin locks below: the completion routine of
// that direction holds its lock for its whole period, and the control paths change the
// period state only with the locks held together (EngineCoreLockPeriods). Fields read
// by a period without its lock go through LoadShared / StoreShared.
struct ENGINE_CONTEXT {
    // ---- Set at creation and device start, PASSIVE_LEVEL; read-only while streams run ----
    const ENGINE_STREAM_OPS* streamOps;
    STREAM_ENGINE* streamEngine; // the implementer of streamOps
    ENGINE_PERIOD_HOOKS hooks;
    PDEVICE_OBJECT physicalDeviceObject; // the USB device's PDO: its driver key holds the settings
    POOL_TYPE poolType;
    const MIX_KERNELS* kernels;
    kalix::StatusBlock* statusBlock;
    SampleWord* outputBanks[2]; // OUTPUT_BANK_BYTES each, inside the shared audio area
    const SampleWord* silenceBlock;
    // Owned allocations, freed by EngineCoreDestroy.
    PVOID asioRingStorage;
    PVOID midiOutRingStorage;
    PVOID codecRingStorage;
    PVOID midiInRingStorage;
    PVOID inAudioRingStorage;
    PVOID outAudioRingStorage;
    PVOID silenceStorage;
    PVOID linkPortBlock;

    // ---- The locks ----
    KSPIN_LOCK outputLock;
    KSPIN_LOCK inputLock;
    KSPIN_LOCK midiInLock;

    // ---- PASSIVE_LEVEL only: engine operations (stream start and stop, control requests,
    // the child's commands); the periods read some of them without a lock ----
    BOOLEAN running;
    ENGINE_STREAM* outStream;
    ENGINE_STREAM* inStream;
    ENGINE_STREAM* midiInStream;
    ULONG activeMidiPorts; // nonzero while a MIDI port is open
    // Client channels: buffers, stream rings and active bits, set by control requests and
    // the child; the periods read them (active masks through LoadShared).
    ENGINE_CHANNEL_BUFFER channelBuffers[ENGINE_KIND_COUNT][ENGINE_DIRECTION_COUNT][ENGINE_CHANNEL_COUNT]
                                        [ENGINE_HALF_COUNT];
    RingBuffer* streamRings[ENGINE_KIND_COUNT][ENGINE_DIRECTION_COUNT][ENGINE_CHANNEL_COUNT];
    ULONG activeMasks[ENGINE_KIND_COUNT][ENGINE_DIRECTION_COUNT];
    // The current record: changed only with the period locks held (EngineCoreLockPeriods)
    // or with the streams stopped; the periods read rate, depth, latency and routing.
    kalix::SettingsRecord settings;
    kalix::SettingsRecord incomingSettings; // working copy of ApplySettingsRecord
    // EngineApplySettings' working copy: the record with the running rate and depth.
    kalix::SettingsRecord applyingSettings;
    // The child driver's settings re-apply: set while a worker runs (the worker clears it
    // as its last step); the worker's referenced thread object, kept until someone waits
    // for it; the worker's private copy of the current record.
    volatile LONG reapplyRunning;
    PVOID volatile reapplyThread;
    kalix::SettingsRecord reapplyRecord;

    // ---- Output path: output lock (OUT completion, ASIO submissions) ----
    LONG currentBank;
    LONG bankConsumed;
    ULONG bankFramesUsed[2]; // frames the last mix wrote into each bank
    LONG preRollCounter;
    LONG preRollLimit;
    LONG outputMap[ENGINE_OUTPUT_SLOTS]; // slots 8..15 stay 0; set with the period locks held
    LONG sourceCounters[ENGINE_OUTPUT_SLOTS];
    LONG sendCounters[ENGINE_KIND_COUNT][ENGINE_PORT_COUNT];
    LONG sendFlags[ENGINE_KIND_COUNT][ENGINE_PORT_COUNT];
    LONG sendReceived[ENGINE_KIND_COUNT][ENGINE_PORT_COUNT];   // the port ring took this period's data
    UCHAR flaggedPorts[ENGINE_KIND_COUNT * ENGINE_PORT_COUNT]; // kind x 16 + port, in flagging order
    LONG flaggedPortCount;
    RingBuffer m_AsioRingBuffer;     // written by ASIO submissions, read by the mix
    RingBuffer m_OutAudioRingBuffer; // staged packets: written by the period, read by the packer

    // ---- Between the two paths: LinkWEAVE port rings, written by the output period and
    // read by the input periods (one writer, one reader per ring); their period counters
    // through LoadShared / StoreShared ----
    RingBuffer* linkPortRings[ENGINE_KIND_COUNT][ENGINE_PORT_COUNT];
    ULONGLONG linkPeriodCounters[ENGINE_KIND_COUNT][ENGINE_PORT_COUNT];

    // ---- Input path: input lock (IN completion) ----
    RingBuffer m_InAudioRingBuffer; // unpacked packets waiting for their period
    LONG inputHalf;
    LONG statusHalf;

    // ---- MIDI and codec bytes: one producer and one consumer per ring ----
    RingBuffer m_MidiOutRingBuffer; // control path writes, OUT completion reads
    RingBuffer m_CodecRingBuffer;   // writers take the output lock (whole frames); OUT completion reads
    // MIDI IN: MIDI IN lock (the MIDI IN completion writes, a flush takes it too).
    RingBuffer m_MidiInRingBuffer;
};

// What the engine state hands to the engine core at start.
struct ENGINE_CORE_SETUP {
    POOL_TYPE poolType; // NonPagedPool or NonPagedPoolNx, chosen at driver entry
    const ENGINE_STREAM_OPS* streamOps;
    STREAM_ENGINE* streamEngine;
    PDEVICE_OBJECT physicalDeviceObject;
    kalix::StatusBlock* statusBlock;
    SampleWord* outputBanks[2];
    const MIX_KERNELS* kernels; // null: the kernels selected for this processor
};

// Allocates the zeroed context (tag Qel6), the storage of every engine ring, the
// silence block and the LinkWEAVE port rings (tag Qel5), initialises the rings and
// starts from the default settings record. Any failed allocation frees what was
// allocated and returns STATUS_INSUFFICIENT_RESOURCES with *engine null: no ring is
// ever initialised on missing storage. STATUS_INVALID_PARAMETER for a missing status
// block, bank or stream operation table. PASSIVE_LEVEL.
NTSTATUS EngineCoreCreate(const ENGINE_CORE_SETUP* setup, ENGINE_CONTEXT** engine);
// Frees everything EngineCoreCreate allocated; null is ignored. No stream may run.
void EngineCoreDestroy(ENGINE_CONTEXT* engine);

// Engine start: the default record overlaid with the one stored for the device (see
// LoadSettingsRecord; a missing or unreadable value leaves the defaults), then made
// current with EngineCoreAdoptSettings. Returns the load status, which the start does not
// act upon. PASSIVE_LEVEL, no stream running.
NTSTATUS EngineCoreLoadSettings(ENGINE_CONTEXT* engine);

// Makes `record` current without saving it: validates it as at load, derives every
// hwSourcePort and sets the output map. Engine start, PASSIVE_LEVEL, no stream running.
void EngineCoreAdoptSettings(ENGINE_CONTEXT* engine, const kalix::SettingsRecord* record);

// The ring and mixer part of ResetBuffers: zeroes both output banks and flushes the
// port rings of kind MME. Called with the streams stopped, or with the output and input
// locks held (EngineCoreLockPeriods).
void EngineCoreResetMixState(ENGINE_CONTEXT* engine);
// The ring part of ResetStreamState: pre-roll limit for the current rate, flushes of the
// input, ASIO, MIDI and codec rings and every port ring, link period counters reset,
// peak bytes zeroed. Called with the streams stopped, or with all three locks held.
void EngineCoreResetStreamState(ENGINE_CONTEXT* engine);

// Zeroes the 32 peak bytes of the status block. Any IRQL.
void EngineCoreZeroPeaks(ENGINE_CONTEXT* engine);

// The engine's spin locks held together, so that a control-path reset of state the
// completions share lands between their periods even while the streams run. Always
// taken in the order output, input, MIDI IN (completions hold only one of them).
struct ENGINE_LOCKS {
    KIRQL outputIrql;
    KIRQL inputIrql;
    KIRQL midiInIrql;
    BOOLEAN midiIn;
};
// Takes the output and input locks, and with `midiIn` the MIDI IN lock too.
// IRQL <= DISPATCH_LEVEL, holding none of them.
void EngineCoreLockPeriods(ENGINE_CONTEXT* engine, BOOLEAN midiIn, ENGINE_LOCKS* locks);
void EngineCoreUnlockPeriods(ENGINE_CONTEXT* engine, ENGINE_LOCKS* locks);
