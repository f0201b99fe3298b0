// Debug traces of the control library: the lines a Windows program writes for a
// debugger with OutputDebugString. They go to the one listener the program (or a test)
// installs for the process; without a listener they are discarded, as they are on
// Windows with no debugger attached.
//
// Any thread; the listener is called on the tracing thread, under a lock that keeps
// it from being replaced while it runs (it must not install a listener itself).
#pragma once

namespace kalix {

using DebugTraceListener = void (*)(void* context, const char* text);

// Null removes the listener.
void SetDebugTraceListener(DebugTraceListener listener, void* context);

// Formats like printf (the text is not truncated) and hands it to the listener.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kalix
