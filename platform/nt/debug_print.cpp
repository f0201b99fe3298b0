/*
 * Implements DbgPrint and DbgPrintEx. PrintV turns the level into a number, drops the message if
 * it is above the configured debug level, formats it, and hands the text to the kernel log with
 * the running driver's name and a level label. FormatDebugMessage is its own printf parser: it
 * rebuilds each directive from flags, width and precision and reads each argument with va_arg by
 * the parsed length modifier. It widens integers to one snprintf form, converts UTF-16 arguments
 * to UTF-8, and formats one conversion at a time through AppendFormatted.
 */
#include "platform/nt/debug.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/nt/kernel_internal.h"
#include "platform/text/utf.h"

namespace {

// `count` code units of UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const WCHAR* text, size_t count) {
    return KxUtf16ToUtf8Lossy(std::u16string_view(text, count));
}

// snprintf of one conversion into `out`, never truncating.
template <typename T> void AppendFormatted(std::string& out, const std::string& directive, T value) {
    // Most conversions fit this stack buffer; snprintf still returns the full length when they do
    // not.
    char small[128];
    const int length = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (length < 0) {
        return;
    }
    // A length of 128 or more means the output was cut, so a buffer of length + 1 is allocated and
    // the conversion formatted again. A 200-character result takes the second path with 201 bytes.
    // A negative length, an encoding error, appends nothing.
    if (static_cast<size_t>(length) < sizeof small) {
        out.append(small, static_cast<size_t>(length));
        return;
    }
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(large.data(), large.size(), directive.c_str(), value);
    out.append(large.data(), static_cast<size_t>(length));
}

// Length modifiers as parsed; Wide stands for the kernel's 'w' prefix.
enum class Length { None, Char, Short, Long, LongLong, IntMax, Size, PtrDiff, LongDouble, Wide };

} // namespace

namespace kalix::nt {

std::string FormatDebugMessage(const char* format, va_list args) {
    std::string out;
    // A null format yields an empty message and reads no arguments.
    if (format == nullptr) {
        return out;
    }
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // start keeps the '%' so refused or unknown directives can be copied out verbatim.
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string directive = "%";
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            directive += *p++;
        }
        if (*p == '*') {
            // A '*' width consumes an int argument and is written into the directive as digits; a
            // negative value such as -5 reads as the '-' flag with width 5.
            directive += std::to_string(va_arg(args, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                directive += *p++;
            }
        }
        // The numeric precision is kept because wide strings are cut by it in UTF-16 units; a lone
        // '.' gives 0, as in printf.
        int precision = -1;
        if (*p == '.') {
            directive += *p++;
            if (*p == '*') {
                precision = va_arg(args, int);
                directive += std::to_string(precision);
                ++p;
            } else {
                precision = 0;
                while (*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p - '0');
                    directive += *p++;
                }
            }
        }
        Length length = Length::None;
        // Order matters: hh before h, ll before l, and I64 and I32 before the bare I, which means
        // a pointer-sized integer.
        if (p[0] == 'h' && p[1] == 'h') {
            length = Length::Char, p += 2;
        } else if (*p == 'h') {
            length = Length::Short, ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = Length::LongLong, p += 2;
        } else if (*p == 'l') {
            length = Length::Long, ++p;
        } else if (*p == 'q' || (p[0] == 'I' && p[1] == '6' && p[2] == '4')) {
            length = Length::LongLong, p += (*p == 'q' ? 1 : 3);
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            length = Length::None, p += 3;
        } else if (*p == 'I') {
            length = Length::PtrDiff, ++p;
        } else if (*p == 'j') {
            length = Length::IntMax, ++p;
        } else if (*p == 'z') {
            length = Length::Size, ++p;
        } else if (*p == 't') {
            length = Length::PtrDiff, ++p;
        } else if (*p == 'L') {
            length = Length::LongDouble, ++p;
        } else if (*p == 'w') {
            length = Length::Wide, ++p;
        }
        // The length modifier is never copied into the directive; each case below appends its own.
        const char conversion = *p;
        if (conversion == '\0') {
            out.append(start); // a lone '%' at the end is text
            break;
        }
        ++p;
        switch (conversion) {
        case 'd':
        case 'i': {
            // Every signed value is printed as long long. hh and h arguments arrive promoted to
            // int and are narrowed back first: %hhd with 300 prints 44.
            directive += "lld";
            long long value;
            switch (length) {
            case Length::Long:
                value = va_arg(args, long);
                break;
            case Length::LongLong:
                value = va_arg(args, long long);
                break;
            case Length::IntMax:
                value = static_cast<long long>(va_arg(args, intmax_t));
                break;
            case Length::Size:
            case Length::PtrDiff:
                value = va_arg(args, ptrdiff_t);
                break;
            case Length::Char:
                value = static_cast<signed char>(va_arg(args, int));
                break;
            case Length::Short:
                value = static_cast<short>(va_arg(args, int));
                break;
            default:
                value = va_arg(args, int);
                break;
            }
            AppendFormatted(out, directive, value);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            // Unsigned values are printed as unsigned long long; %hhx with 0x1FF prints ff.
            directive += "ll";
            directive += conversion;
            unsigned long long value;
            switch (length) {
            case Length::Long:
                value = va_arg(args, unsigned long);
                break;
            case Length::LongLong:
                value = va_arg(args, unsigned long long);
                break;
            case Length::IntMax:
                value = static_cast<unsigned long long>(va_arg(args, uintmax_t));
                break;
            case Length::Size:
            case Length::PtrDiff:
                value = va_arg(args, size_t);
                break;
            case Length::Char:
                value = static_cast<unsigned char>(va_arg(args, unsigned));
                break;
            case Length::Short:
                value = static_cast<unsigned short>(va_arg(args, unsigned));
                break;
            default:
                value = va_arg(args, unsigned);
                break;
            }
            AppendFormatted(out, directive, value);
            break;
        }
        case 'c':
        case 'C': {
            const int value = va_arg(args, int);
            std::string text;
            // A wide character is one UTF-16 unit turned into UTF-8 text and printed with %s, so
            // width still applies. A narrow zero character yields empty text and prints nothing.
            if (conversion == 'C' || length == Length::Long || length == Length::Wide) {
                const WCHAR unit = static_cast<WCHAR>(value);
                text = Utf16ToUtf8(&unit, 1);
            } else {
                text = std::string(1, static_cast<char>(value));
            }
            directive += 's';
            AppendFormatted(out, directive, text.c_str());
            break;
        }
        case 's':
        case 'S': {
            std::string text;
            if (conversion == 'S' || length == Length::Long || length == Length::Wide) {
                const WCHAR* wide = va_arg(args, const WCHAR*);
                if (wide == nullptr) {
                    text = "(null)";
                } else {
                    size_t count = 0;
                    // Wide strings are counted up to their terminator or the precision, whichever
                    // comes first.
                    while (wide[count] != 0 && (precision < 0 || count < static_cast<size_t>(precision))) {
                        ++count;
                    }
                    text = Utf16ToUtf8(wide, count);
                }
                // The precision counted UTF-16 units; do not cut the UTF-8 again.
                directive = directive.substr(0, directive.find('.'));
            } else {
                const char* narrow = va_arg(args, const char*);
                text = narrow != nullptr ? narrow : "(null)";
            }
            directive += 's';
            AppendFormatted(out, directive, text.c_str());
            break;
        }
        case 'Z': {
            std::string text;
            if (length == Length::Wide) {
                const auto* counted = va_arg(args, PCUNICODE_STRING);
                // Length is in bytes, so 10 bytes are 5 UTF-16 units; the buffer needs no
                // terminator.
                text = counted == nullptr || counted->Buffer == nullptr
                           ? std::string("(null)")
                           : Utf16ToUtf8(counted->Buffer, counted->Length / sizeof(WCHAR));
            } else {
                const auto* counted = va_arg(args, PCANSI_STRING);
                text = counted == nullptr || counted->Buffer == nullptr
                           ? std::string("(null)")
                           : std::string(counted->Buffer, counted->Length);
            }
            // Counted strings bypass the directive, so width and precision have no effect on %Z
            // and %wZ.
            out += text;
            break;
        }
        case 'p': {
            directive += 'p';
            AppendFormatted(out, directive, va_arg(args, void*));
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // L selects long double; every other floating conversion reads a double.
            if (length == Length::LongDouble) {
                directive += 'L';
                directive += conversion;
                AppendFormatted(out, directive, va_arg(args, long double));
            } else {
                directive += conversion;
                AppendFormatted(out, directive, va_arg(args, double));
            }
            break;
        }
        case 'n':
            // Writing through a caller pointer from a log message is refused; the
            // argument is consumed so the ones after it stay in place.
            (void)va_arg(args, void*);
            out.append(start, static_cast<size_t>(p - start));
            break;
        default:
            // An unknown conversion is copied as text and consumes no argument.
            out.append(start, static_cast<size_t>(p - start));
            break;
        }
    }
    return out;
}

} // namespace kalix::nt

namespace {

const char* LevelLabel(ULONG level) {
    switch (level) {
    case DPFLTR_ERROR_LEVEL:
        return "ERROR";
    case DPFLTR_WARNING_LEVEL:
        return "WARN";
    case DPFLTR_TRACE_LEVEL:
        return "TRACE";
    // Level 3 and any level above it are labelled INFO.
    default:
        return "INFO";
    }
}

ULONG PrintV(ULONG level, const char* format, va_list args) {
    kalix::nt::Kernel& kernel = kalix::nt::RequireKernel("DbgPrintEx");
    // Values above 31 are masks: the DPFLTR_MASK bit is stripped and the lowest remaining set bit
    // is the level. 0x80000008 gives level 3. A mask with no other bit set counts as the error
    // level.
    if (level > 31) {
        const ULONG mask = level & ~DPFLTR_MASK;
        level = mask != 0 ? static_cast<ULONG>(__builtin_ctz(mask)) : DPFLTR_ERROR_LEVEL;
    }
    // Filtering happens before formatting, so a dropped message costs no formatting and reads no
    // arguments.
    if (level > kernel.config.debugLevel) {
        return 0;
    }
    const std::string text = kalix::nt::FormatDebugMessage(format, args);
    const char* driver = KxRunningDriver();
    // Messages from outside any driver are logged under the name "kernel".
    kalix::nt::LogText(driver != nullptr ? driver : "kernel", LevelLabel(level), text);
    return 0;
}

} // namespace

ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...) {
    (void)componentId;
    va_list args;
    va_start(args, format);
    // componentId does not affect filtering or output, and the result is 0 whether the message was
    // printed or dropped.
    const ULONG status = PrintV(level, format, args);
    va_end(args);
    return status;
}

ULONG DbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const ULONG status = PrintV(DPFLTR_INFO_LEVEL, format, args);
    va_end(args);
    return status;
}
