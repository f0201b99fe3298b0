/*
 * Maps a status to its name: each KX_STATUS_LIST entry expands to one case, and any value the list
 * lacks gives nullptr.
 */
#include "platform/nt/ntstatus.h"

const char* KxStatusName(NTSTATUS status) {
    switch (static_cast<uint32_t>(status)) {
#define KX_STATUS_NAME_CASE(name, value)                                                                     \
    case value##u:                                                                                           \
        return #name;
        KX_STATUS_LIST(KX_STATUS_NAME_CASE)
#undef KX_STATUS_NAME_CASE
    default:
        return nullptr;
    }
}
