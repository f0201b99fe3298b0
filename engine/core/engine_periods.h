// The signal path of the engine: ASIO output submission, the output period (mixer,
// LinkWEAVE sends, meters, staging for the USB packer), the input periods (distribution
// to capture channels and LinkWEAVE receivers) and channel activation.
//
// Execution contexts:
// - SubmitAsioOutputHalf: control-request thread, IRQL <= DISPATCH_LEVEL; takes the
//   output lock itself.
// - RunOutputCompletion: OUT completion at DISPATCH_LEVEL, no engine lock held; it takes
//   the output lock for its steps RunOutputPeriod and ClearStagedBank (and the caller's
//   transfer) and releases it before CallPlaybackPeriodHook.
// - RunInputPeriods: IN completion at DISPATCH_LEVEL with the input lock held, after the
//   unpacker appended whole packets to m_InAudioRingBuffer.
// - ActivateChannel, ClearChannel: PASSIVE_LEVEL, control requests and the child driver.
// None of the period functions allocates, blocks or logs.
#pragma once

#include "engine/core/engine_context.h"

// Copies half `half` of every active ASIO playback channel 0..7 (latency samples read
// with the channel's stride) into its interleaved slot of m_AsioRingBuffer and advances
// the ring once. Nothing happens without an active ASIO playback channel; the pre-roll
// counter counts submissions up to one past its limit, whatever `flag`; with `flag` 0 or
// fewer than latency x 8 free samples the half is dropped. STATUS_INVALID_PARAMETER for
// a half other than 0 or 1 (nothing happens), else STATUS_SUCCESS.
NTSTATUS SubmitAsioOutputHalf(ENGINE_CONTEXT* engine, ULONG half, ULONG flag);

// The output period as the OUT completion runs it, one step after the other, and as the
// tests and benchmarks run it: with the output lock held, RunOutputPeriod, ClearStagedBank
// and then `transfer` (the completion packs its USB transfer from the staged slots and
// sends it again; may be null); after the lock is released, CallPlaybackPeriodHook when a
// period was done. DISPATCH_LEVEL, holding no engine lock.
using OUTPUT_TRANSFER_ROUTINE = void (*)(ENGINE_CONTEXT* engine, PVOID context);
void RunOutputCompletion(ENGINE_CONTEXT* engine, OUTPUT_TRANSFER_ROUTINE transfer, PVOID transferContext);

// Step 1, output lock held: mixes the current bank if the previous one was consumed,
// stages irpBuffers packets of 20 frames into 1024-byte slots of m_OutAudioRingBuffer,
// marks the bank consumed and switches banks.
void RunOutputPeriod(ENGINE_CONTEXT* engine);
// Step 2, output lock held: zeroes the frames the mix wrote into the bank just staged,
// when a bank was consumed; returns whether it was (a period was done). Inside the lock:
// with several OUT completions in flight, another one may already be mixing into that
// bank once the lock is released.
BOOLEAN ClearStagedBank(ENGINE_CONTEXT* engine);
// Step 3, no lock: the playback-period hook, when there is one.
void CallPlaybackPeriodHook(ENGINE_CONTEXT* engine);

// Distributes every complete input period (latency frames of 16 sample words) held in
// m_InAudioRingBuffer, reading across the ring's end when a period wraps; a shorter
// remainder stays for the next call. Per period: input meters, then each active ASIO
// capture channel (half `inputHalf`) and MME capture channel (half 0) gets its hardware
// input, or with receiveEnable its port ring (once two link periods arrived; what is read
// is zeroed in the ring, a short ring leaves silence for the rest) plus the hardware
// input hwSourcePort with saturation; before that, hwSourcePort alone or silence. Then the
// delivered half goes to the status block, the halves toggle, the capture hook runs and
// the period event is set.
void RunInputPeriods(ENGINE_CONTEXT* engine);

// Sets (on) or clears (off) the channel's active bit with the start/stop rules of the
// engine. The first channel to become active (no channel and no MIDI port before)
// restarts streaming: stop if running, send the rate, clear the bank and half state,
// re-apply the device mode, reset the stream state, select the alternates, start; a
// failed start clears the bit again and is returned. Off: clears the bit, zeroes the
// peaks, resets the buffers when nothing stays active, silences the channel and resets
// its link period counters. STATUS_INVALID_PARAMETER for a kind, direction or channel
// out of range.
NTSTATUS ActivateChannel(ENGINE_CONTEXT* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN on);

// Writes latency zero samples with the stride into both halves of the channel's buffers
// (halves without an address are skipped). STATUS_INVALID_PARAMETER out of range.
NTSTATUS ClearChannel(ENGINE_CONTEXT* engine, ULONG kind, ULONG direction, ULONG channel);
