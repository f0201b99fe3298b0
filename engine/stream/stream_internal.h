// Pieces shared by the files of the streaming engine.
#pragma once

#include "engine/stream/stream_engine.h"

// Rebuilds the request's URB and sends its IRP down with the completion routine of its
// stream. Any IRQL <= DISPATCH_LEVEL. The pending count is the caller's.
NTSTATUS SubmitStreamRequest(STREAM_REQUEST* request);
// One request has ended for good: the last one sets the stream's completion event.
void RetireStreamRequest(ENGINE_STREAM* stream);

IO_COMPLETION_ROUTINE AudioOutComplete;
IO_COMPLETION_ROUTINE AudioInComplete;
IO_COMPLETION_ROUTINE MidiInComplete;

// Clears the engine's running flag (and the control side's) when no stream is left.
void ClearRunningWhenNoStream(STREAM_ENGINE* se);
void SetRunning(STREAM_ENGINE* se, BOOLEAN running);
