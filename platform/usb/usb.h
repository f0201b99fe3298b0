// The USB driver interface as a client driver sees it: standard descriptors, USBD
// status codes, URBs and the internal I/O controls that carry them, with the
// numbers and 64-bit layouts a Windows client driver expects.
//
// A client sends a URB to the device's PDO (or to the stack below it) as
// IRP_MJ_INTERNAL_DEVICE_CONTROL with IOCTL_INTERNAL_USB_SUBMIT_URB and the URB in
// Parameters.Others.Argument1 of the next stack location. The bus (usb_bus.h)
// answers it; Hdr.Status receives the USBD status and the IRP the matching
// NTSTATUS. Data transfers pend and complete on the bus's worker threads at
// DISPATCH_LEVEL; control requests and the configuration requests complete before
// IoCallDriver returns.
//
// Every helper here only fills memory: any IRQL, no kernel needed, except
// USBD_CreateConfigurationRequestEx (pool, IRQL <= DISPATCH_LEVEL).
#pragma once

#include "platform/nt/ntkernel.h"

// ---- Standard descriptors (wire layout, little-endian) ----

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) {
    return (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
}
constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) {
    return (address & USB_ENDPOINT_DIRECTION_MASK) == 0;
}

constexpr UCHAR USB_CONFIG_BUS_POWERED = 0x80;
constexpr UCHAR USB_CONFIG_SELF_POWERED = 0x40;

#pragma pack(push, 1)
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};

struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};

struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};

struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};

struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
#pragma pack(pop)

static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);

using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;

// ---- Standard and class request codes (setup packet bRequest) ----

constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr UCHAR USB_REQUEST_SET_DESCRIPTOR = 0x07;
constexpr UCHAR USB_REQUEST_GET_CONFIGURATION = 0x08;
constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr UCHAR USB_REQUEST_GET_INTERFACE = 0x0A;
constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;

// bmRequestType fields.
constexpr UCHAR BMREQUEST_HOST_TO_DEVICE = 0x00;
constexpr UCHAR BMREQUEST_DEVICE_TO_HOST = 0x80;
constexpr UCHAR BMREQUEST_STANDARD = 0x00;
constexpr UCHAR BMREQUEST_CLASS = 0x20;
constexpr UCHAR BMREQUEST_VENDOR = 0x40;
constexpr UCHAR BMREQUEST_TO_DEVICE = 0x00;
constexpr UCHAR BMREQUEST_TO_INTERFACE = 0x01;
constexpr UCHAR BMREQUEST_TO_ENDPOINT = 0x02;
constexpr UCHAR BMREQUEST_TO_OTHER = 0x03;

// ---- USBD status (URB Hdr.Status) ----

using USBD_STATUS = LONG;

constexpr bool USBD_SUCCESS(USBD_STATUS status) {
    return status >= 0;
}
constexpr bool USBD_PENDING(USBD_STATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 1;
}
constexpr bool USBD_ERROR(USBD_STATUS status) {
    return status < 0;
}

#define KX_USBD_STATUS(name, value) inline constexpr USBD_STATUS name = static_cast<USBD_STATUS>(value##u)
KX_USBD_STATUS(USBD_STATUS_SUCCESS, 0x00000000);
KX_USBD_STATUS(USBD_STATUS_PENDING, 0x40000000);
KX_USBD_STATUS(USBD_STATUS_CRC, 0xC0000001);
KX_USBD_STATUS(USBD_STATUS_BTSTUFF, 0xC0000002);
KX_USBD_STATUS(USBD_STATUS_DATA_TOGGLE_MISMATCH, 0xC0000003);
KX_USBD_STATUS(USBD_STATUS_STALL_PID, 0xC0000004);
KX_USBD_STATUS(USBD_STATUS_DEV_NOT_RESPONDING, 0xC0000005);
KX_USBD_STATUS(USBD_STATUS_DATA_OVERRUN, 0xC0000008);
KX_USBD_STATUS(USBD_STATUS_DATA_UNDERRUN, 0xC0000009);
KX_USBD_STATUS(USBD_STATUS_BUFFER_OVERRUN, 0xC000000C);
KX_USBD_STATUS(USBD_STATUS_ENDPOINT_HALTED, 0xC0000030);
KX_USBD_STATUS(USBD_STATUS_INVALID_URB_FUNCTION, 0x80000200);
KX_USBD_STATUS(USBD_STATUS_INVALID_PARAMETER, 0x80000300);
KX_USBD_STATUS(USBD_STATUS_ERROR_BUSY, 0x80000400);
KX_USBD_STATUS(USBD_STATUS_REQUEST_FAILED, 0x80000500);
KX_USBD_STATUS(USBD_STATUS_INVALID_PIPE_HANDLE, 0x80000600);
KX_USBD_STATUS(USBD_STATUS_NO_BANDWIDTH, 0x80000700);
KX_USBD_STATUS(USBD_STATUS_INTERNAL_HC_ERROR, 0x80000800);
KX_USBD_STATUS(USBD_STATUS_ERROR_SHORT_TRANSFER, 0x80000900);
KX_USBD_STATUS(USBD_STATUS_NOT_SUPPORTED, 0xC0000E00);
KX_USBD_STATUS(USBD_STATUS_INSUFFICIENT_RESOURCES, 0xC0001000);
KX_USBD_STATUS(USBD_STATUS_SET_CONFIG_FAILED, 0xC0002000);
KX_USBD_STATUS(USBD_STATUS_BUFFER_TOO_SMALL, 0xC0003000);
KX_USBD_STATUS(USBD_STATUS_INTERFACE_NOT_FOUND, 0xC0004000);
KX_USBD_STATUS(USBD_STATUS_INAVLID_PIPE_FLAGS, 0xC0005000);
KX_USBD_STATUS(USBD_STATUS_TIMEOUT, 0xC0006000);
KX_USBD_STATUS(USBD_STATUS_DEVICE_GONE, 0xC0007000);
KX_USBD_STATUS(USBD_STATUS_CANCELED, 0xC0010000);
#undef KX_USBD_STATUS

// ---- Internal I/O controls ----

constexpr ULONG FILE_DEVICE_USB_INTERNAL = 0x22;
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB =
    CTL_CODE(FILE_DEVICE_USB_INTERNAL, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT =
    CTL_CODE(FILE_DEVICE_USB_INTERNAL, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS =
    CTL_CODE(FILE_DEVICE_USB_INTERNAL, 4, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT =
    CTL_CODE(FILE_DEVICE_USB_INTERNAL, 7, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);
static_assert(IOCTL_INTERNAL_USB_RESET_PORT == 0x00220007);

// IOCTL_INTERNAL_USB_GET_PORT_STATUS: Argument1 points to a ULONG of these bits.
constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// ---- Pipes and interfaces ----

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0x00400000; // 4 MiB
constexpr ULONG USBD_PF_CHANGE_MAX_PACKET = 0x00000001;

struct USBD_PIPE_INFORMATION {
    // Filled by the bus at select time.
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // Filled by the client before the select.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);

struct USBD_INTERFACE_INFORMATION {
    USHORT Length; // of this block with all its pipes (GET_USBD_INTERFACE_SIZE)
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled by the bus at select time.
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);

// ---- URBs ----

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;

// TransferFlags.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x00000000;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x00000001;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x00000002;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x00000004;
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 0x00000008;

union URB;
using PURB = URB*;

struct _URB_HEADER {
    USHORT Length; // of the whole request structure
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle; // bus private
    ULONG UsbdFlags;        // bus private
};
static_assert(sizeof(_URB_HEADER) == 24);

// Host-controller scratch space in a transfer request.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    // nullptr selects the unconfigured state (the null configuration).
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle; // out
    USBD_INTERFACE_INFORMATION Interface;          // first of bNumInterfaces blocks
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // in: the buffer's size; out: bytes transferred
    PVOID TransferBuffer;
    PMDL TransferBufferMDL; // not supported here: must be nullptr
    PURB UrbLink;           // not supported here: must be nullptr
    _URB_HCD_AREA hca;
};
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);

struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle; // ignored with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PURB UrbLink;
    _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength; // in: the buffer's size; out: bytes returned
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PURB UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags; // USBD_TRANSFER_DIRECTION_IN for device-to-host requests
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PURB UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

union URB {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_CONTROL_TRANSFER UrbControlTransfer;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
};

// ---- Sizes of variable-length requests ----

constexpr USHORT GET_USBD_INTERFACE_SIZE(ULONG numEndpoints) {
    // The interface block already holds one pipe, so zero endpoints is one pipe smaller.
    return static_cast<USHORT>(static_cast<LONG>(sizeof(USBD_INTERFACE_INFORMATION)) +
                               (static_cast<LONG>(numEndpoints) - 1) *
                                   static_cast<LONG>(sizeof(USBD_PIPE_INFORMATION)));
}
// A select-configuration request for `totalInterfaces` (>= 1) interfaces with
// `totalPipes` pipes between them.
constexpr USHORT GET_SELECT_CONFIGURATION_REQUEST_SIZE(ULONG totalInterfaces, ULONG totalPipes) {
    return static_cast<USHORT>(static_cast<LONG>(sizeof(_URB_SELECT_CONFIGURATION)) +
                               (static_cast<LONG>(totalInterfaces) - 1) *
                                   static_cast<LONG>(sizeof(USBD_INTERFACE_INFORMATION)) +
                               (static_cast<LONG>(totalPipes) - static_cast<LONG>(totalInterfaces)) *
                                   static_cast<LONG>(sizeof(USBD_PIPE_INFORMATION)));
}
constexpr USHORT GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG totalPipes) {
    return static_cast<USHORT>(static_cast<LONG>(sizeof(_URB_SELECT_INTERFACE)) +
                               (static_cast<LONG>(totalPipes) - 1) *
                                   static_cast<LONG>(sizeof(USBD_PIPE_INFORMATION)));
}

// ---- Request builders (fill the URB; the caller sends it) ----

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
    std::memset(urb, 0, length);
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    auto& r = urb->UrbControlDescriptorRequest;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBuffer = transferBuffer;
    r.DescriptorType = descriptorType;
    r.Index = descriptorIndex;
    r.LanguageId = languageId;
    r.UrbLink = link;
}

// `function` is URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* (the recipient).
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMdl, ULONG transferBufferLength,
                                  PURB link) {
    std::memset(urb, 0, length);
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    auto& r = urb->UrbControlVendorClassRequest;
    r.TransferFlags = transferFlags;
    r.RequestTypeReservedBits = reservedBits;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.TransferBuffer = transferBuffer;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBufferLength = transferBufferLength;
    r.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMdl,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   PURB link) {
    std::memset(urb, 0, length);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    auto& r = urb->UrbBulkOrInterruptTransfer;
    r.PipeHandle = pipeHandle;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBuffer = transferBuffer;
    r.TransferFlags = transferFlags;
    r.UrbLink = link;
}

// Only the header and the descriptor: the interface blocks are the caller's
// (USBD_CreateConfigurationRequestEx fills them).
inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

// Fills the header and the interface block's number, alternate and Length for
// `length` (GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)); NumberOfPipes and the pipes'
// MaximumTransferSize are the caller's.
inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length,
                                           USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    std::memset(urb, 0, length);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbHeader.Length = length;
    urb->UrbSelectInterface.ConfigurationHandle = configurationHandle;
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
    urb->UrbSelectInterface.Interface.Length =
        static_cast<USHORT>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
}

// Fills the header of a pipe request (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
// URB_FUNCTION_ABORT_PIPE, ...).
inline void UsbBuildPipeRequest(PURB urb, USHORT function, USBD_PIPE_HANDLE pipeHandle) {
    std::memset(urb, 0, sizeof(_URB_PIPE_REQUEST));
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = pipeHandle;
}

// ---- Configuration descriptor parsing and select-configuration building ----

struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor; // in; nullptr ends the list
    PUSBD_INTERFACE_INFORMATION Interface;         // out: its block inside the URB
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// The first interface descriptor at or after `startPosition` (inside the
// configuration's wTotalLength bytes) matching the given fields; -1 matches any
// value. nullptr when none matches or the descriptor chain is malformed (a zero or
// overlong bLength ends the walk). Any IRQL.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PVOID startPosition, LONG interfaceNumber, LONG alternateSetting,
                                    LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol);

// The first descriptor of `descriptorType` at or after `startPosition` within
// `totalLength` bytes from `descriptorBuffer`; nullptr when none. Any IRQL.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType);

// A select-configuration URB (nonpaged pool, tag 'USBD'; free with ExFreePool) with
// one interface block per list entry, each sized for its descriptor's bNumEndpoints
// pipes, Length/InterfaceNumber/AlternateSetting/NumberOfPipes set and every pipe's
// MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE; each entry's Interface
// points to its block. nullptr when the list is empty or the pool fails.
// IRQL <= DISPATCH_LEVEL.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// The NTSTATUS that goes with a USBD status in the IRP (as the bus completes it).
NTSTATUS KxUsbdStatusToNtStatus(USBD_STATUS status);
