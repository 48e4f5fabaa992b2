// The element type of a buffer's format, as both the module's buffer reader
// and velmora-png's level writer read it.
#ifndef VELMORA_BUFFER_FORMAT_HPP
#define VELMORA_BUFFER_FORMAT_HPP

#include <cstdint>
#include <cstring>

namespace velmora {

// The element type of a buffer format, 'd' or 'f', or 0 for any other
// format. Only native byte order is read: '@' and '=' name it, as does '<'
// or '>' where it is the machine's own. A buffer without a format holds
// unsigned bytes.
inline char float_format(const char *format)
{
    if (format == NULL) {
        return 0;
    }
    const std::uint16_t probe = 1;
    unsigned char low_byte;
    std::memcpy(&low_byte, &probe, 1);
    const char native_order = low_byte == 1 ? '<' : '>';
    if (*format == '@' || *format == '=' || *format == native_order) {
        ++format;
    }
    if ((*format == 'd' || *format == 'f') && format[1] == '\0') {
        return *format;
    }
    return 0;
}

}  // namespace velmora

#endif
