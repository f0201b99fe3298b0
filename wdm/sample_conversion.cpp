// The loops are written so the compiler can vectorise them: byte loads and shifts, no
// branches inside.
#include "wdm/sample_conversion.h"

#include <cstring>

void WdmClientToElements(const uint8_t* client, int32_t* elements, size_t samples, uint32_t bytesPerSample) {
    switch (bytesPerSample) {
    case 2:
        for (size_t i = 0; i < samples; ++i) {
            const uint32_t word =
                static_cast<uint32_t>(client[2 * i]) << 16 | static_cast<uint32_t>(client[2 * i + 1]) << 24;
            elements[i] = static_cast<int32_t>(word);
        }
        break;
    case 3:
        for (size_t i = 0; i < samples; ++i) {
            const uint32_t word = static_cast<uint32_t>(client[3 * i]) << 8 |
                                  static_cast<uint32_t>(client[3 * i + 1]) << 16 |
                                  static_cast<uint32_t>(client[3 * i + 2]) << 24;
            elements[i] = static_cast<int32_t>(word);
        }
        break;
    case 4:
        std::memcpy(elements, client, samples * sizeof(int32_t));
        break;
    default:
        break;
    }
}

void WdmElementsToClient(const int32_t* elements, uint8_t* client, size_t samples, uint32_t bytesPerSample) {
    switch (bytesPerSample) {
    case 2:
        for (size_t i = 0; i < samples; ++i) {
            const auto word = static_cast<uint32_t>(elements[i]);
            client[2 * i] = static_cast<uint8_t>(word >> 16);
            client[2 * i + 1] = static_cast<uint8_t>(word >> 24);
        }
        break;
    case 3:
        for (size_t i = 0; i < samples; ++i) {
            const auto word = static_cast<uint32_t>(elements[i]);
            client[3 * i] = static_cast<uint8_t>(word >> 8);
            client[3 * i + 1] = static_cast<uint8_t>(word >> 16);
            client[3 * i + 2] = static_cast<uint8_t>(word >> 24);
        }
        break;
    case 4:
        std::memcpy(client, elements, samples * sizeof(int32_t));
        break;
    default:
        break;
    }
}
