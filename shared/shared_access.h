// Loads and stores of a field that another thread, processor or process reads or writes
// at the same time (status block words and meters, flags in shared memory). They keep
// the field's plain declared type, so a record's layout does not change, and give each
// access acquire/release ordering. The field must be naturally aligned, which every
// shared record guarantees for its integer fields.
#pragma once

#include <atomic>
#include <type_traits>

namespace kalix {

template <typename T> T LoadShared(const T& field) {
    static_assert(std::is_integral_v<T>);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <typename T> void StoreShared(T& field, std::type_identity_t<T> value) {
    static_assert(std::is_integral_v<T>);
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

} // namespace kalix
