// Wave format validation and data intersection.
#include <cstring>

#include "shared/direct_call_interface.h"
#include "shared/rate_table.h"
#include "wdm/wave_description.h"
#include "wdm/wave_format.h"

namespace {

// The offset of the WAVEFORMATEX behind a format's specifier (a DirectSound buffer
// description starts with two flag words).
ULONG WaveOffset(const KSDATAFORMAT* format) {
    return format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG)
                                                              : sizeof(KSDATAFORMAT);
}

// The two pass-through tags the validator treats as compressed, whether they arrive as the format
// tag or come from an extensible subformat.
bool CompressedTag(ULONG tag) {
    return tag == WAVE_FORMAT_DOLBY_AC3_SPDIF || tag == WAVE_FORMAT_WMA_SPDIF;
}

// Each returned mask is one of kAcceptedChannelMasks, so a proposed format's mask also passes the
// channel-configuration set. One, three and five channels give 0, which the intersection turns
// into STATUS_NO_MATCH.
ULONG MaskForChannels(ULONG channels) {
    switch (channels) {
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    case 7:
        return 0x70F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

} // namespace

namespace {

// The container must be a whole number of bytes and the block alignment exactly one frame. Stereo
// 24-bit needs nBlockAlign 6, and 20-bit fails the modulo check.
bool WholeBytes(ULONG bits, const WAVEFORMATEX& wave) {
    return bits % 8 == 0 && wave.nBlockAlign == wave.nChannels * bits / 8;
}

// Every accepting branch ends here, so the whole-byte rule holds for PCM and compressed formats
// alike. parsed may be nullptr when only the verdict is wanted, as in NewStream.
NTSTATUS Accept(const WAVEFORMATEX& wave, bool compressed, WDM_WAVE_FORMAT* parsed) {
    if (!WholeBytes(wave.wBitsPerSample, wave)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (parsed != nullptr) {
        *parsed = WDM_WAVE_FORMAT{wave.nChannels, wave.nSamplesPerSec, wave.wBitsPerSample, compressed};
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS WdmValidateWaveFormat(const KSDATAFORMAT* format, ULONG streamIndex, WDM_WAVE_FORMAT* parsed) {
    // Only wave-format subtypes with a WAVEFORMATEX or DirectSound specifier get past this. The
    // size checks that follow keep every read inside FormatSize.
    if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT) ||
        format->MajorFormat != KSDATAFORMAT_TYPE_AUDIO || !KxIsWaveFormatSubtype(format->SubFormat) ||
        (format->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
         format->Specifier != KSDATAFORMAT_SPECIFIER_DSOUND)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG offset = WaveOffset(format);
    if (format->FormatSize < offset + sizeof(WAVEFORMATEX)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(format);
    WAVEFORMATEX wave;
    std::memcpy(&wave, bytes + offset, sizeof wave);
    const ULONG bits = wave.wBitsPerSample;
    const bool rateInTable = kalix::IsSupportedRate(wave.nSamplesPerSec);
    // Only the multichannel stream index may go beyond two channels.
    const ULONG maxChannels = streamIndex == kalix::kMultichannelStream ? kWaveMaxChannels : 2;
    ULONG tag = wave.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // cbSize must cover the 22 extension bytes, and FormatSize must hold the whole
        // WAVEFORMATEXTENSIBLE before the second copy.
        if (wave.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
            format->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE)) {
            return STATUS_INVALID_PARAMETER;
        }
        WAVEFORMATEXTENSIBLE extensible;
        std::memcpy(&extensible, bytes + offset, sizeof extensible);
        // Extensible PCM admits 2 up to maxChannels, a rate from the table and 16 to 32 container
        // bits. wValidBitsPerSample and dwChannelMask are not checked, so a 32-bit container is
        // accepted here though not as plain PCM.
        if (extensible.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) {
            return wave.nChannels >= 2 && wave.nChannels <= maxChannels && rateInTable &&
                           bits >= kWaveMinBits && bits <= kWaveMaxBits
                       ? Accept(wave, false, parsed)
                       : STATUS_INVALID_PARAMETER;
        }
        if (!KxIsWaveFormatSubtype(extensible.SubFormat)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Other extensible subformats carry their format tag in the GUID's first field. An
        // extensible AC-3 or WMA pass-through therefore falls through to the compressed check like
        // a plain one.
        tag = extensible.SubFormat.Data1;
    }
    // Plain PCM is stereo only on every stream index. With the 31-bit ceiling plus WholeBytes,
    // only 16 or 24 bits pass.
    if (tag == WAVE_FORMAT_PCM) {
        return wave.nChannels == 2 && bits >= kWaveMinBits && bits <= 31 && rateInTable
                   ? Accept(wave, false, parsed)
                   : STATUS_INVALID_PARAMETER;
    }
    if (CompressedTag(tag)) {
        // Compressed formats skip the rate table and need only a rate between 44100 and 96000.
        // With WholeBytes, their bits end as 16 or 24.
        if (wave.nChannels < 1 || wave.nChannels > 2 || bits < 16 || bits > 24 ||
            wave.nSamplesPerSec < kWaveMinRate || wave.nSamplesPerSec > kWaveMaxRate) {
            return STATUS_INVALID_PARAMETER;
        }
        return Accept(wave, true, parsed);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS WdmWaveIntersection(ULONG streamIndex, ULONG pinId, const KSDATARANGE* clientRange,
                             const KSDATARANGE* myRange, ULONG currentRate, ULONG outputLength, PVOID output,
                             PULONG resultLength) {
    // resultLength is written only on this size query and on success.
    if (outputLength == 0) {
        *resultLength = kWaveIntersectionBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < kWaveIntersectionBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Both ranges must be at least as large as KSDATARANGE_AUDIO before they are copied out.
    if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        myRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    KSDATARANGE_AUDIO client;
    KSDATARANGE_AUDIO mine;
    std::memcpy(&client, clientRange, sizeof client);
    std::memcpy(&mine, myRange, sizeof mine);
    const bool multichannel = streamIndex == kalix::kMultichannelStream;
    // The client's maximum channel count must fit the stream: two to eight on the multichannel
    // index, exactly two elsewhere.
    const bool channelsFit = multichannel ? client.MaximumChannels >= 2 && client.MaximumChannels <= 8
                                          : client.MaximumChannels == 2;
    // A range reaching 32 bits at either end is refused, so the proposed valid bits stay below 32.
    // The client's top rate must be in the table, even though the result uses the engine's current
    // rate.
    if (!channelsFit || client.MinimumBitsPerSample == 32 || client.MaximumBitsPerSample == 32 ||
        client.MinimumBitsPerSample < 16 || client.MaximumBitsPerSample > 32 ||
        !kalix::IsSupportedRate(client.MaximumSampleFrequency)) {
        return STATUS_NO_MATCH;
    }
    ULONG channels =
        client.MaximumChannels < mine.MaximumChannels ? client.MaximumChannels : mine.MaximumChannels;
    // The capture sink always gets stereo. Example on the multichannel index: a client maximum of
    // 6 against a matching range of 8 gives 6 channels and mask 0x3F, while a maximum of 5 gets no
    // match.
    if (pinId == kWaveCaptureSinkPin || channels > 8) {
        channels = 2;
    }
    const ULONG mask = MaskForChannels(channels);
    if (mask == 0) {
        return STATUS_NO_MATCH;
    }
    const ULONG validBits = client.MaximumBitsPerSample < mine.MaximumBitsPerSample
                                ? client.MaximumBitsPerSample
                                : mine.MaximumBitsPerSample;
    // Valid bits above 16 get a 32-bit container. A client maximum of 24 yields 24 valid bits in
    // 32, so 8 channels make nBlockAlign 32 and, at 48000 Hz, nAvgBytesPerSec 1536000.
    const ULONG containerBits = validBits <= 16 ? validBits : 32;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    result.DataFormat.FormatSize = kWaveIntersectionBytes;
    result.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    result.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    result.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& wave = result.WaveFormatExt;
    // A 32-bit container is only streamed through the extensible format.
    wave.Format.wFormatTag = multichannel || containerBits == 32 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave.Format.nChannels = static_cast<USHORT>(channels);
    wave.Format.nSamplesPerSec = currentRate;
    wave.Format.wBitsPerSample = static_cast<USHORT>(containerBits);
    wave.Format.nBlockAlign = static_cast<USHORT>(channels * containerBits / 8);
    wave.Format.nAvgBytesPerSec = currentRate * wave.Format.nBlockAlign;
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.wValidBitsPerSample = static_cast<USHORT>(validBits);
    wave.dwChannelMask = mask;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    result.DataFormat.SampleSize = wave.Format.nBlockAlign;
    // Writes 104 bytes, which the length checks above guaranteed the output holds.
    std::memcpy(output, &result, sizeof result);
    *resultLength = kWaveIntersectionBytes;
    return STATUS_SUCCESS;
}
