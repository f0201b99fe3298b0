// The engine's control side of the USB device: descriptors, configuration and interface
// selection, the pipe list the streaming engine uses, and every control request the engine
// sends to the device, all through one synchronous call, UsbCallSync.
//
// Context: every operation here runs at PASSIVE_LEVEL (device start and stop, control
// requests), one at a time per device (the caller serialises them), and blocks until the
// device has answered. None of them shares a lock with the completion routines: the
// StreamingRunning flag and the stop of the streams keep control transfers and streaming
// transfers apart, which is why UsbCallSync refuses while streams run.
//
// Memory: every URB is allocated from the context's pool type with ENGINE_BUFFER_TAG for one
// call and freed before the operation returns. The configuration descriptor and the
// interface information table are held from UsbReadDescriptors/UsbSelectConfiguration until
// UsbReleaseConfiguration.
#pragma once

#include "platform/nt/ntkernel.h"
#include "platform/usb/usb.h"
#include "shared/settings_record.h"
#include "shared/status_block.h"

// The streaming engine the requests here call back (opaque to the USB side).
struct STREAM_ENGINE;

constexpr ULONG ENGINE_BUFFER_TAG = KX_TAG("Qel5");
constexpr ULONG USB_MAX_PIPES = 30;
constexpr ULONG USB_DESCRIPTOR_ATTEMPTS = 3;
constexpr ULONG USB_MAX_INTERFACE_NUMBERS_TRIED = 256;

// Device requests (bRequest) and their fixed fields.
constexpr UCHAR KX_REQUEST_MODE_REGISTER = 0x49;
constexpr USHORT KX_MODE_REGISTER_WRITE_BASE = 0xFF00;
constexpr UCHAR KX_REQUEST_SELECT_MODE = 0x41;
constexpr USHORT KX_SELECT_MODE_BASE = 0x0348;
constexpr USHORT KX_SELECT_MODE_INDEX = 0x0101;
constexpr UCHAR KX_SELECT_MODE_MAX = 7;
constexpr UCHAR KX_REQUEST_VERSION = 0x56;
constexpr ULONG KX_VERSION_BYTES = 8;
constexpr UCHAR KX_REQUEST_FIRMWARE_BLOCK = 0x55;
constexpr ULONG KX_FIRMWARE_BLOCK_BYTES = 64;
constexpr ULONG KX_FIRMWARE_LAST_BLOCK = 95;
constexpr UCHAR KX_AUDIO_SET_CUR = 0x01;
constexpr UCHAR KX_AUDIO_GET_CUR = 0x81;
constexpr USHORT KX_SAMPLING_FREQUENCY_CONTROL = 0x0100;
constexpr ULONG KX_SAMPLING_FREQUENCY_BYTES = 3;
constexpr USHORT KX_AUDIO_OUT_ENDPOINT = 0x05;
constexpr USHORT KX_AUDIO_IN_ENDPOINT = 0x86;

// Mode register values the engine chooses, the preset of ApplyDeviceMode's read, and the
// bit that says the device runs at a rate of its own.
constexpr UCHAR KX_MODE_REGISTER_DEFAULT = 0xB2;
constexpr UCHAR KX_MODE_REGISTER_ALTERNATE = 0x32;
constexpr UCHAR KX_MODE_REGISTER_DEVICE_RATE = 0x04;

// What the streaming engine provides to the requests here. Each is called at PASSIVE_LEVEL
// from the operations below only, with `Context` = USB_DEVICE_CONTEXT::StreamContext.
struct USB_STREAM_OPERATIONS {
    // Stops the streams; clears StreamingRunning when no stream is left.
    void (*StopStreaming)(STREAM_ENGINE* Context);
    // Empties the transfer buffers before a stop for a firmware update.
    void (*ResetStreamBuffers)(STREAM_ENGINE* Context);
    // Recomputes the stream parameters for the current rate.
    void (*ResetStreamState)(STREAM_ENGINE* Context);
    // Starts the streams (sets StreamingRunning); refused while a firmware update runs.
    NTSTATUS (*StartStreaming)(STREAM_ENGINE* Context);
    // TRUE while any stream object exists.
    BOOLEAN (*StreamObjectsExist)(STREAM_ENGINE* Context);
    // Writes the current settings record to the registry.
    NTSTATUS (*SaveSettings)(STREAM_ENGINE* Context);
};

struct USB_DEVICE_CONTEXT {
    PDEVICE_OBJECT LowerDevice; // where URBs go
    POOL_TYPE PoolType;         // nonpaged type chosen at driver entry

    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; // wTotalLength bytes, or nullptr
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;         // nullptr until selected

    // One copy of the interface information per interface of the configuration, in
    // interface-number order; InterfaceCount entries.
    PUSBD_INTERFACE_INFORMATION* Interfaces;
    ULONG InterfaceCount;
    // Pipes of all interfaces in table order, at most USB_MAX_PIPES.
    PUSBD_PIPE_INFORMATION Pipes[USB_MAX_PIPES];
    ULONG PipeCount;

    // Set while a firmware update runs: only its own requests reach the device.
    BOOLEAN FirmwareUpdateRunning;
    // Set while the streams run (owned by the streaming engine).
    BOOLEAN StreamingRunning;

    // The last version reply that arrived, for ReadDeviceVersion's fallback.
    UCHAR VersionBytes[KX_VERSION_BYTES];

    kalix::SettingsRecord* Settings; // the current settings record (sampleRate, mode flags, firmware)
    kalix::StatusBlock* Status;      // the status block (sampleRate)

    const USB_STREAM_OPERATIONS* Streams;
    STREAM_ENGINE* StreamContext;
};
using PUSB_DEVICE_CONTEXT = USB_DEVICE_CONTEXT*;

// ---- The one way to the device ----

// Sends `Urb` with `IoControlCode` (IOCTL_INTERNAL_USB_SUBMIT_URB) to the lower device and
// waits for it. Refused with STATUS_UNSUCCESSFUL, without reaching the device: while a
// firmware update runs and `AllowDuringUpdate` is FALSE (with the message "UsbCallSync
// ERROR FIRMWARE UPDATE IS RUNNING !!!!"), while the streams run, and for a null `Urb`
// ("UsbCallSync pUrb not valid"). STATUS_INSUFFICIENT_RESOURCES when no IRP can be built.
// Otherwise the status the lower driver completed the request with.
NTSTATUS UsbCallSync(PUSB_DEVICE_CONTEXT Device, PURB Urb, ULONG IoControlCode, BOOLEAN AllowDuringUpdate);

// ---- Descriptors and configuration ----

// Reads the device descriptor and the whole configuration descriptor (kept in the
// context). Each read is tried up to USB_DESCRIPTOR_ATTEMPTS times and counts only with the
// requested length and descriptor type. STATUS_DEVICE_DATA_ERROR for a configuration whose
// wTotalLength is below 9 or changes between the two reads; the last attempt's status when
// every attempt failed.
NTSTATUS UsbReadDescriptors(PUSB_DEVICE_CONTEXT Device);

// Selects the configuration with alternate setting 0 of every interface (interface numbers
// 0, 1, 2, ... until bNumInterfaces are found) and fills the interface table and the pipe
// list (the first USB_MAX_PIPES pipes). Needs the configuration descriptor
// (STATUS_DEVICE_DOES_NOT_EXIST without). STATUS_INSUFFICIENT_RESOURCES when more than 256
// numbers are tried or the pool fails; STATUS_DEVICE_DATA_ERROR for a configuration
// without interfaces; otherwise the request's status.
NTSTATUS UsbSelectConfiguration(PUSB_DEVICE_CONTEXT Device);

// Selects alternate `Alternate` of interface `Number`. Needs the configuration descriptor
// and handle (STATUS_DEVICE_DOES_NOT_EXIST); STATUS_INVALID_PARAMETER when the descriptor
// has no such interface setting or the interface is not in the table. On success the
// returned information replaces the table entry, on failure an empty entry (no pipes) does;
// the pipe list is rebuilt either way. Returns the request's status.
NTSTATUS UsbSelectInterface(PUSB_DEVICE_CONTEXT Device, UCHAR Number, UCHAR Alternate);

// Interface 0 alternate 1, then interface 1 alternate 1 or, failing that, alternate 0.
// STATUS_INVALID_PARAMETER while a stream object exists.
NTSTATUS SelectStreamingAlternates(PUSB_DEVICE_CONTEXT Device);

// Selects the null configuration (when one was selected) and frees the configuration
// descriptor, the interface table and the pipe list. Safe on a context that never got
// that far.
void UsbReleaseConfiguration(PUSB_DEVICE_CONTEXT Device);

// ---- Device requests ----

// Mode register read into *Value; STATUS_DEVICE_DATA_ERROR (and *Value untouched) when the
// request fails or returns no byte.
NTSTATUS ReadModeRegister(PUSB_DEVICE_CONTEXT Device, UCHAR* Value);
// Stops the streams if they run, writes `Value`, reads the register back.
// STATUS_DEVICE_DATA_ERROR when the write fails.
NTSTATUS WriteModeRegister(PUSB_DEVICE_CONTEXT Device, UCHAR Value);
// Mode select with x (values above 7 become 0). Always STATUS_SUCCESS.
NTSTATUS SelectDeviceMode(PUSB_DEVICE_CONTEXT Device, UCHAR Mode);

// Reads the 8 version bytes into `Version`; the first three become the settings record's
// firmware revision, major and minor. On failure STATUS_DEVICE_DATA_ERROR, and with
// `Fallback` the previous reply is copied to `Version`.
NTSTATUS ReadDeviceVersion(PUSB_DEVICE_CONTEXT Device, UCHAR Version[KX_VERSION_BYTES], BOOLEAN Fallback);

// GET_CUR of the sampling frequency into *Rate; STATUS_DEVICE_DATA_ERROR (and *Rate
// untouched) on failure.
NTSTATUS ReadDeviceRate(PUSB_DEVICE_CONTEXT Device, ULONG* Rate);

// SET_CUR of `Rate` to both audio endpoints and read-back (details in the source).
// STATUS_INVALID_PARAMETER for a rate outside the four, STATUS_DEVICE_DATA_ERROR when the
// IN endpoint's SET_CUR fails.
NTSTATUS SendSampleRate(PUSB_DEVICE_CONTEXT Device, ULONG Rate);

// Chooses and sends the mode for the settings' mode flags; returns the mode register value
// chosen (the value read when the flags match no rule).
UCHAR ApplyDeviceMode(PUSB_DEVICE_CONTEXT Device);

// Takes mode flag A from bit 7 and B from bit 0 of `Flags`; when either changed, stops the
// streams and sends rate and mode again; restarts the streams when they are not running;
// saves the settings. STATUS_SUCCESS.
NTSTATUS SetModeFlagsOp(PUSB_DEVICE_CONTEXT Device, UCHAR Flags);

// One firmware block (number `Block`, `Length` bytes at `Data`) written and read back.
// STATUS_SUCCESS when the read-back equals `Data`, STATUS_UNSUCCESSFUL when it differs or
// `Length` is not 64 (which also ends the update), STATUS_DEVICE_DATA_ERROR when a request
// fails, STATUS_INVALID_PARAMETER for a block number that does not fit the request.
NTSTATUS WriteFirmwareBlockOp(PUSB_DEVICE_CONTEXT Device, ULONG Length, const UCHAR* Data, ULONG Block);
