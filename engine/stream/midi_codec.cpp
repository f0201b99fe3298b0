// MIDI and codec bytes: the control bytes of the OUT packets, the MIDI IN bytes of the
// bulk transfers, the port open counts and the single-byte operations.
#include "engine/packing/packet_layout.h"
#include "engine/stream/stream_internal.h"
#include "shared/shared_access.h"

namespace {

// One MIDI slot: the position advances only while bytes are waiting, so an idle output
// takes up its pattern where it stopped.
UCHAR NextMidiSlot(STREAM_ENGINE* se) {
    // Returns filler without advancing the position when no byte is waiting, there is no slot
    // table, or the count is not positive.
    RingBuffer* ring = &se->engine->m_MidiOutRingBuffer;
    if (kalix::RingReadAvailable(ring) == 0 || se->midiOutSlots == nullptr || se->midiOutSlotCount <= 0) {
        return MIDI_FILLER;
    }
    // With a slot count of 4 and position 6, the index is 2. A zero entry carries no MIDI, so
    // filler goes out while the byte keeps waiting for a carrying slot.
    const UCHAR carries =
        se->midiOutSlots[se->midiOutSlotPosition % static_cast<ULONGLONG>(se->midiOutSlotCount)];
    ++se->midiOutSlotPosition;
    UCHAR byte = MIDI_FILLER;
    if (carries != 0) {
        kalix::RingRead(ring, &byte, 1);
    }
    return byte;
}

UCHAR NextCodecSlot(STREAM_ENGINE* se) {
    UCHAR byte = CODEC_FILLER;
    // Each codec slot takes the next byte if there is one, with no slot pattern, and filler when
    // the ring is empty.
    if (kalix::RingRead(&se->engine->m_CodecRingBuffer, &byte, 1) != 1) {
        return CODEC_FILLER;
    }
    return byte;
}

void FlushMidiIn(STREAM_ENGINE* se) {
    KIRQL irql;
    // MidiInComplete holds this same lock while writing the ring, so a flush never overlaps a
    // write.
    KeAcquireSpinLock(&se->engine->midiInLock, &irql);
    kalix::RingFlush(&se->engine->m_MidiInRingBuffer);
    KeReleaseSpinLock(&se->engine->midiInLock, irql);
}

void UpdateActivePorts(STREAM_ENGINE* se) {
    // A compare-exchange of 0 with 0 reads the count atomically without changing it.
    // activeMidiPorts is 1 while either direction has an opener.
    const bool open = InterlockedCompareExchange(&se->midiInOpenCount, 0, 0) > 0 ||
                      InterlockedCompareExchange(&se->midiOutOpenCount, 0, 0) > 0;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&se->engine->activeMidiPorts), open ? 1 : 0);
}

} // namespace

void SilenceOutPacket(UCHAR* packet) {
    // The whole packet is zeroed, then its four control slots are set to filler.
    RtlZeroMemory(packet, STREAM_OUT_PACKET_BYTES);
    packet[OUT_MIDI_SLOT_FIRST] = MIDI_FILLER;
    packet[OUT_CODEC_SLOT_FIRST] = CODEC_FILLER;
    packet[OUT_MIDI_SLOT_SECOND] = MIDI_FILLER;
    packet[OUT_CODEC_SLOT_SECOND] = CODEC_FILLER;
}

void SilenceQueuedOutPacketAudio(UCHAR* packet) {
    for (ULONG i = 0; i < STREAM_OUT_PACKET_BYTES; ++i) {
        // Only audio bytes are zeroed. The MIDI and codec bytes already placed in a queued packet
        // stay as they are.
        if (i != OUT_MIDI_SLOT_FIRST && i != OUT_CODEC_SLOT_FIRST && i != OUT_MIDI_SLOT_SECOND &&
            i != OUT_CODEC_SLOT_SECOND) {
            kalix::StoreShared(packet[i], 0);
        }
    }
}

void FillPacketControlBytes(STREAM_ENGINE* se, UCHAR* packet) {
    // The slots are filled MIDI, codec, MIDI, codec, each taking at most one byte from its ring.
    packet[OUT_MIDI_SLOT_FIRST] = NextMidiSlot(se);
    packet[OUT_CODEC_SLOT_FIRST] = NextCodecSlot(se);
    packet[OUT_MIDI_SLOT_SECOND] = NextMidiSlot(se);
    packet[OUT_CODEC_SLOT_SECOND] = NextCodecSlot(se);
}

void TakeMidiInBytes(STREAM_ENGINE* se, const UCHAR* buffer, ULONG received) {
    // MIDI IN bytes are dropped while no IN port is open.
    if (InterlockedCompareExchange(&se->midiInOpenCount, 0, 0) == 0) {
        return;
    }
    // With 8 bytes per transfer and 5 received, 5 are taken. MIDI_IN_TRANSFER_BYTES also bounds
    // the loop, and filler bytes are skipped.
    ULONG count = static_cast<ULONG>(se->midiInBytesPerTransfer);
    if (received < count) {
        count = received; // bytes past a short transfer are left over from an earlier one
    }
    for (ULONG i = 0; i < count && i < MIDI_IN_TRANSFER_BYTES; ++i) {
        if (buffer[i] != MIDI_FILLER) {
            kalix::RingWrite(&se->engine->m_MidiInRingBuffer, &buffer[i], 1);
        }
    }
}

NTSTATUS MidiOpenPort(STREAM_ENGINE* se, ULONG direction) {
    if (direction == MIDI_DIRECTION_IN) {
        // A count at or below zero is reset and the ring flushed, so the first opener reads no
        // bytes left from before.
        if (InterlockedCompareExchange(&se->midiInOpenCount, 0, 0) <= 0) {
            InterlockedExchange(&se->midiInOpenCount, 0);
            FlushMidiIn(se);
        }
        InterlockedIncrement(&se->midiInOpenCount);
    } else if (direction == MIDI_DIRECTION_OUT) {
        InterlockedIncrement(&se->midiOutOpenCount);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    UpdateActivePorts(se);
    return STATUS_SUCCESS;
}

NTSTATUS MidiClosePort(STREAM_ENGINE* se, ULONG direction) {
    if (direction == MIDI_DIRECTION_IN) {
        // The last close, or one that drives the count below zero, sets the count to 0 and flushes
        // the ring.
        if (InterlockedDecrement(&se->midiInOpenCount) <= 0) {
            InterlockedExchange(&se->midiInOpenCount, 0);
            FlushMidiIn(se);
        }
    } else if (direction == MIDI_DIRECTION_OUT) {
        InterlockedDecrement(&se->midiOutOpenCount);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    UpdateActivePorts(se);
    return STATUS_SUCCESS;
}

ULONG MidiWriteOutByte(STREAM_ENGINE* se, UCHAR byte) {
    // Returns 0 when the ring has no room for the byte.
    return kalix::RingWrite(&se->engine->m_MidiOutRingBuffer, &byte, 1) == 1 ? 1 : 0;
}

USHORT MidiReadInByte(STREAM_ENGINE* se) {
    UCHAR byte = 0;
    // Returns the byte widened, or MIDI_IN_EMPTY when the ring has nothing to read.
    if (kalix::RingRead(&se->engine->m_MidiInRingBuffer, &byte, 1) != 1) {
        return MIDI_IN_EMPTY;
    }
    return byte;
}

namespace {

// Several control requests may send at once, while the OUT completion takes bytes out and
// a stream reset flushes the ring: under the output lock the ring keeps one producer.
ULONG WriteCodecBytes(STREAM_ENGINE* se, const UCHAR* bytes, ULONG count, bool whole) {
    if (bytes == nullptr || count == 0) {
        return 0;
    }
    // The ring takes an int32_t count, so larger requests are capped at 0x7FFFFFFF.
    const int32_t limit = count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(count);
    RingBuffer* ring = &se->engine->m_CodecRingBuffer;
    KIRQL irql;
    KeAcquireSpinLock(&se->engine->outputLock, &irql);
    int32_t written = 0;
    // A whole write is all or nothing: if fewer bytes are free than requested, nothing is written
    // and 0 is returned. Otherwise a partial write is allowed.
    if (!whole || kalix::RingWriteAvailable(ring) >= limit) {
        written = kalix::RingWrite(ring, bytes, limit);
    }
    KeReleaseSpinLock(&se->engine->outputLock, irql);
    // A zero or negative ring result is reported as 0 bytes.
    return written > 0 ? static_cast<ULONG>(written) : 0;
}

} // namespace

ULONG SendCodecBytes(STREAM_ENGINE* se, const UCHAR* bytes, ULONG count) {
    return WriteCodecBytes(se, bytes, count, false);
}

ULONG SendWholeCodecBytes(STREAM_ENGINE* se, const UCHAR* bytes, ULONG count) {
    return WriteCodecBytes(se, bytes, count, true);
}
