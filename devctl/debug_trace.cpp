/*
 * Formats trace lines and passes them to the one process-wide listener, which is kept in a
 * function-local static guarded by a single mutex. DebugTrace holds that mutex while it formats
 * and calls the listener, so a concurrent SetDebugTraceListener waits until the call returns.
 */
#include "devctl/debug_trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace kalix {
namespace {

// The process's debugger connection: one listener, as a process has one debugger.
struct TraceListener {
    std::mutex lock;
    DebugTraceListener listener = nullptr;
    void* context = nullptr;
};

TraceListener& Listener() {
    static TraceListener instance;
    return instance;
}

} // namespace

void SetDebugTraceListener(DebugTraceListener listener, void* context) {
    TraceListener& state = Listener();
    std::lock_guard guard(state.lock);
    state.listener = listener;
    state.context = context;
}

void DebugTrace(const char* format, ...) {
    TraceListener& state = Listener();
    std::lock_guard guard(state.lock);
    if (state.listener == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    va_list measure;
    va_copy(measure, arguments);
    // Measuring with a copy of the va_list leaves the original usable for the second pass; a
    // negative length from a format error gives an empty text.
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        // The size passed counts the terminating NUL, so all length characters are written.
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    va_end(arguments);
    state.listener(state.context, text.c_str());
}

} // namespace kalix
