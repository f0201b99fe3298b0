// The settings record in the registry: one REG_BINARY value in the device's driver key
// (current hardware profile) of the USB device's PDO, holding the whole record byte for
// byte, without header or checksum.
//
// Everything here runs at PASSIVE_LEVEL: device start and stop, control requests, the
// re-apply worker.
#pragma once

#include "engine/core/engine_context.h"

constexpr ULONG SETTINGS_KEY_TYPE = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
// The buffer the value name is built in: at most 15 characters and a terminating zero.
constexpr ULONG SETTINGS_VALUE_NAME_BYTES = 32;
constexpr ULONG SETTINGS_VALUE_NAME_CHARS = SETTINGS_VALUE_NAME_BYTES / sizeof(WCHAR);
// Room for the KEY_VALUE_FULL_INFORMATION header and the name in front of the data.
constexpr ULONG SETTINGS_QUERY_OVERHEAD = 88;

// Writes `prefix` followed by the three integers in decimal (as "%ls%d%d%d") into
// `buffer` of `bufferBytes` bytes, cut so that the text and its terminating zero fit.
// Returns the characters written (without the zero); 0 for a null or empty buffer.
ULONG FormatSettingsValueName(PCWSTR prefix, LONG first, LONG second, LONG third, PWCHAR buffer,
                              ULONG bufferBytes);
// "MixerKALIX16160" into a buffer of SETTINGS_VALUE_NAME_CHARS characters.
ULONG BuildSettingsValueName(WCHAR (&buffer)[SETTINGS_VALUE_NAME_CHARS]);

// Fills `record` with the default record, then overlays the stored value: a value of at
// most `capacity` bytes replaces that many bytes at the start (a shorter one leaves the
// rest at the defaults); a longer one is ignored (STATUS_BUFFER_TOO_SMALL). A missing
// key or value, a failed query or a failed allocation leave the defaults and return
// that failure (STATUS_INVALID_DEVICE_REQUEST without a PDO). `capacity` above the record's size is refused
// (STATUS_INVALID_PARAMETER, defaults left). The caller validates the result.
NTSTATUS LoadSettingsRecord(PDEVICE_OBJECT physicalDeviceObject, kalix::SettingsRecord* record,
                            ULONG capacity);

// Writes `length` bytes of `record` as the value in one registry call, so a reader sees
// the old or the new record, never a mix. Returns the registry status.
NTSTATUS SaveSettingsRecord(PDEVICE_OBJECT physicalDeviceObject, const kalix::SettingsRecord* record,
                            ULONG length);
