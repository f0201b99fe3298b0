// Client samples to and from the engine's ring elements: every element is one signed
// 32-bit sample word with the audio in its upper bits. 16-bit samples are the upper half
// of the element; 24-bit samples are its bytes 1 to 3 (byte 0 is zero on the way in and
// dropped on the way out); 32-bit samples are the element itself. Little-endian, no
// alignment needed on the client side.
#pragma once

#include <cstddef>
#include <cstdint>

// `samples` client samples of `bytesPerSample` (2, 3 or 4) bytes into ring elements.
void WdmClientToElements(const uint8_t* client, int32_t* elements, size_t samples, uint32_t bytesPerSample);
// `samples` ring elements into client samples of `bytesPerSample` bytes.
void WdmElementsToClient(const int32_t* elements, uint8_t* client, size_t samples, uint32_t bytesPerSample);
