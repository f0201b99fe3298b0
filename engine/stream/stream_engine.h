// The USB streaming engine: stream objects and their transfer requests, the start, stop
// and cancel of the streams, the OUT, IN and MIDI IN completion routines, the per-rate
// stream state, the engine operations that change rate, transfer depth and latency, and
// the MIDI and codec byte transport.
//
// Contexts:
// - Engine operations (EngineStart ... EngineTeardown, StartStreams, StopStreams,
//   ResetStreamState, ResetBuffers): PASSIVE_LEVEL, control requests and device
//   start/stop, holding no engine lock. They are not serialised against each other; the
//   process-wide stop-in-progress flag keeps two stops from proceeding at once.
// - Completion routines: DISPATCH_LEVEL on the bus's threads, possibly several at once.
//   OUT holds the output lock, IN the input lock, MIDI IN the MIDI IN lock; none holds two.
// - MIDI and codec byte operations: IRQL <= DISPATCH_LEVEL, one producer and one
//   consumer per ring.
//
// Memory: stream objects, requests and the MIDI IN buffer are nonpaged pool (tag Qel5);
// IRPs are allocated once per [direction][index] and kept until EngineTeardown. Nothing
// is allocated in a completion routine.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/packing/packet_layout.h"
#include "engine/stream/stream_device.h"

constexpr ULONG STREAM_MAX_REQUESTS = 5;
constexpr ULONG STREAM_MIN_REQUESTS = 2;
constexpr ULONG STREAM_OUT_PACKET_BYTES = OUT_PACKET_BYTES;
constexpr ULONG STREAM_IN_PACKET_BYTES = IN_PACKET_BYTES;
constexpr ULONG STREAM_OUT_BUFFER_BYTES = 32768;
constexpr ULONG STREAM_IN_BUFFER_BYTES = 65536;
constexpr ULONG MIDI_IN_TRANSFER_BYTES = 5;
constexpr ULONG STREAM_VECTOR_STATE_BYTES = VECTOR_STATE_AREA_BYTES;
static_assert(STREAM_MAX_REQUESTS == kalix::kMaxIrpBuffers && STREAM_MIN_REQUESTS == kalix::kMinIrpBuffers);
// One transfer carries irpBuffers packets.
static_assert(kalix::kMaxIrpBuffers * STREAM_OUT_PACKET_BYTES <= STREAM_OUT_BUFFER_BYTES);
static_assert(kalix::kMaxIrpBuffers * STREAM_IN_PACKET_BYTES <= STREAM_IN_BUFFER_BYTES);
constexpr ULONG STREAM_STOP_STALLS = 100; // of 100 µs: the 10 ms busy wait
constexpr ULONG STREAM_STOP_WAITS = 40;   // of 100 ms each
constexpr LONGLONG STREAM_STOP_WAIT_100NS = 1000000;

constexpr UCHAR MIDI_FILLER = 0xFD;
constexpr UCHAR CODEC_FILLER = 0xFF;
constexpr USHORT MIDI_IN_EMPTY = 0xFFFF;

enum STREAM_KIND : ULONG {
    STREAM_AUDIO_OUT = 0,
    STREAM_AUDIO_IN = 1,
    STREAM_MIDI_IN = 2,
};

struct STREAM_ENGINE;

// One transfer kept in flight: request i of a stream always uses buffer i and IRP [d][i].
struct STREAM_REQUEST {
    ULONG index;
    PIRP irp;
    URB urb;
    UCHAR* buffer;
    ULONG length;
    ENGINE_STREAM* stream;
};

struct ENGINE_STREAM {
    STREAM_ENGINE* owner;
    STREAM_KIND kind;
    volatile LONG pending;  // requests in flight; interlocked only
    volatile LONG stopping; // set before the requests are cancelled: completions retire
    KEVENT completionEvent; // set when the last request retires
    KSPIN_LOCK retireLock;  // held by the last retirer until it is done with the object
    LONG resubmitting;      // completions between their stop check and IoCallDriver; under retireLock
    PDEVICE_OBJECT deviceObject;
    USBD_PIPE_HANDLE pipe;
    ULONG requestCount;
    STREAM_REQUEST* requests[STREAM_MAX_REQUESTS];
};

struct STREAM_ENGINE {
    ENGINE_CONTEXT* engine;
    USB_DEVICE_CONTEXT* usb;
    PDEVICE_OBJECT deviceObject; // ours: the device the completion routines run for
    PDEVICE_OBJECT lowerDevice;  // where the transfers go
    POOL_TYPE poolType;

    PIRP irps[2][STREAM_MAX_REQUESTS]; // [OUT, IN][request index]
    PIRP midiInIrp;
    UCHAR* outBuffers[STREAM_MAX_REQUESTS]; // STREAM_OUT_BUFFER_BYTES each
    UCHAR* inBuffers[STREAM_MAX_REQUESTS];  // STREAM_IN_BUFFER_BYTES each
    UCHAR* midiInBuffer;                    // MIDI_IN_TRANSFER_BYTES

    // Per-rate stream state (ResetStreamState).
    const UCHAR* midiOutSlots;
    LONG midiOutSlotCount;
    ULONGLONG midiOutSlotPosition; // output lock
    LONG midiInBytesPerTransfer;

    volatile LONG midiInOpenCount;
    volatile LONG midiOutOpenCount;

    // What the OUT and IN completions cost, from entry to resubmission, in performance
    // counter ticks (each under its own lock; read with LoadShared).
    ULONGLONG outCompletions;
    ULONGLONG outCompletionTicks;
    ULONGLONG inCompletions;
    ULONGLONG inCompletionTicks;

    // FXSAVE areas of the OUT and IN completions (each under its own lock).
    alignas(16) UCHAR outVectorState[STREAM_VECTOR_STATE_BYTES];
    alignas(16) UCHAR inVectorState[STREAM_VECTOR_STATE_BYTES];
};

// What the engine state hands to EngineStart.
struct STREAM_ENGINE_SETUP {
    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT lowerDevice;
    PDEVICE_OBJECT physicalDeviceObject; // its driver key holds the settings; may be null
    POOL_TYPE poolType;
    kalix::StatusBlock* statusBlock;
    // Inside the shared audio area: two output banks of OUTPUT_BANK_BYTES, five OUT
    // transfer buffers of 32 KiB and five IN transfer buffers of 64 KiB.
    SampleWord* outputBanks[2];
    UCHAR* outBuffers[STREAM_MAX_REQUESTS];
    UCHAR* inBuffers[STREAM_MAX_REQUESTS];
    // Who hears of each processed period; in place before the first stream starts.
    ENGINE_PERIOD_HOOKS hooks;
};

// The table the engine core calls (streamEngine = the STREAM_ENGINE).
extern const ENGINE_STREAM_OPS StreamEngineOps;

// Device start: descriptors and configuration, the engine core (rings, banks, settings
// loaded from the registry and validated), status block, MIDI IN buffer, version, mode
// register, rate, then StopStreams ... StartStreams so streaming runs from here on.
// Returns the status of the set-up steps (not that of StartStreams); on failure nothing
// is left allocated and *streamEngine is null. PASSIVE_LEVEL.
NTSTATUS EngineStart(const STREAM_ENGINE_SETUP* setup, STREAM_ENGINE** streamEngine);
// Device stop/removal: StopStreams, null configuration, IRPs and engine freed, the
// settings record written to the registry. Null is ignored. PASSIVE_LEVEL.
void EngineTeardown(STREAM_ENGINE* streamEngine);

NTSTATUS StartStreams(STREAM_ENGINE* se);
// STATUS_SUCCESS, or STATUS_PENDING when another stop is in progress anywhere (then
// nothing is touched). Waits at most 10 ms + 40 x 100 ms for the requests to retire.
NTSTATUS StopStreams(STREAM_ENGINE* se);
// Both may run while the streams do: they take the engine's locks (EngineCoreLockPeriods)
// and so land between two periods.
void ResetStreamState(STREAM_ENGINE* se);
// STATUS_INVALID_PARAMETER without an OUT stream.
NTSTATUS ResetBuffers(STREAM_ENGINE* se);
NTSTATUS EngineSetSampleRate(STREAM_ENGINE* se, ULONG rate);
NTSTATUS EngineSetIrpBuffer(STREAM_ENGINE* se, ULONG count);
void EngineSetLatency(STREAM_ENGINE* se, ULONG frames);
NTSTATUS EngineResyncRate(STREAM_ENGINE* se);
NTSTATUS EngineStop(STREAM_ENGINE* se);
void EngineResetOrStop(STREAM_ENGINE* se, ULONG flag);
BOOLEAN StreamObjectsExist(const STREAM_ENGINE* se);

// Completed transfers that did their period work, and their total cost in seconds.
struct STREAM_COMPLETION_STATISTICS {
    ULONGLONG outCompletions;
    double outSeconds;
    ULONGLONG inCompletions;
    double inSeconds;
};
// Any IRQL; the figures of each direction are read without its lock (a completion may
// be between its two updates).
void StreamCompletionStatistics(const STREAM_ENGINE* se, STREAM_COMPLETION_STATISTICS* statistics);

// ---- MIDI and codec bytes ----
// direction: 0 IN, 1 OUT. STATUS_INVALID_PARAMETER for another direction.
NTSTATUS MidiOpenPort(STREAM_ENGINE* se, ULONG direction);
NTSTATUS MidiClosePort(STREAM_ENGINE* se, ULONG direction);
// 1 stored, 0 ring full.
ULONG MidiWriteOutByte(STREAM_ENGINE* se, UCHAR byte);
// 0..255, or MIDI_IN_EMPTY.
USHORT MidiReadInByte(STREAM_ENGINE* se);
// Bytes taken into the codec ring; the rest is dropped. IRQL <= DISPATCH_LEVEL, not
// under an engine lock (takes the output lock: senders may overlap).
ULONG SendCodecBytes(STREAM_ENGINE* se, const UCHAR* bytes, ULONG count);
// All `count` bytes, or none when the ring lacks room for them (a codec frame is never
// cut); returns the bytes taken. As SendCodecBytes otherwise.
ULONG SendWholeCodecBytes(STREAM_ENGINE* se, const UCHAR* bytes, ULONG count);
constexpr ULONG MIDI_DIRECTION_IN = 0;
constexpr ULONG MIDI_DIRECTION_OUT = 1;

// Writes the four control bytes of one OUT packet from the MIDI OUT and codec rings.
// OUT completion, output lock held.
void FillPacketControlBytes(STREAM_ENGINE* se, UCHAR* packet);
// An OUT packet with silence and filler control bytes. Only for a buffer no transfer
// holds.
void SilenceOutPacket(UCHAR* packet);
// Zeroes the audio of an OUT packet whose transfer may be queued at the device, keeping
// its four control bytes. The device reads a queued buffer at any time, so every byte is
// stored atomically; the caller holds the output lock (no completion packs meanwhile).
void SilenceQueuedOutPacketAudio(UCHAR* packet);
// Takes the first bytes of a completed MIDI IN transfer (`received` long) into the
// MIDI IN ring. MIDI IN completion, MIDI IN lock held.
void TakeMidiInBytes(STREAM_ENGINE* se, const UCHAR* buffer, ULONG received);

// ---- Settings application ----
// Applies `record` as the control request ApplySettings does: stops the streams, applies
// the record with the running rate and transfer depth (ApplySettingsRecord: routing,
// output map, record made current and saved), then sets a new transfer depth and rate
// (each restarts streaming as it does), restarts the streams if they ran before, and
// saves the record again when the rate or depth step changed it. The caller's block is
// not changed. STATUS_INVALID_PARAMETER for a null engine or record; STATUS_DEVICE_BUSY
// when another stop stays in progress (nothing applied). PASSIVE_LEVEL, not concurrently
// with another application on the same engine (they share the working copy).
NTSTATUS EngineApplySettings(STREAM_ENGINE* se, const kalix::SettingsRecord* record);
