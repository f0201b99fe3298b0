// The yardstick of the copy baselines: the C library's memcpy, called through a pointer
// the compiler cannot see through. A plain std::memcpy of a constant size is inlined
// into moves the code under comparison never gets (it calls the library with sizes known
// only at run time), which would flatter every "x memcpy" ratio.
#pragma once

#include <cstddef>
#include <cstring>

namespace kalix::bench {

inline void* BaselineMemcpy(void* target, const void* source, std::size_t bytes) {
    static void* (*volatile const copy)(void*, const void*, std::size_t) = &std::memcpy;
    return copy(target, source, bytes);
}

} // namespace kalix::bench
