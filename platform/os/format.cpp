// printf-style formatting with the conversions and the 1024-byte limit of
// the Windows call the capture code uses for its messages.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/os/win32.h"

namespace {

// wvsprintfA writes at most this many bytes, counting the terminator, so 1023 characters at most.
constexpr size_t kWindowsLimit = 1024;
constexpr int kMaxWidth = 1024;  // no field can be wider than the output

// Appends to a bounded buffer, silently dropping what does not fit.
struct Output {
  char* out;
  size_t capacity;  // with the terminator
  size_t length = 0;

  // One byte is always kept for the terminator; a capacity of 4 holds 3 characters.
  bool Full() const { return length + 1 >= capacity; }
  void Put(char c) {
    if (!Full()) out[length++] = c;
  }
  void Repeat(char c, int count) {
    for (int i = 0; i < count; ++i) Put(c);
  }
  void Append(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(text[i]);
  }
};

struct Field {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  int width = 0;
  // -1 means no precision was given.
  int precision = -1;
};

// Pads with spaces only, so the '0' flag has no effect on %c and %s.
void PutPadded(Output& out, const Field& field, const char* text, size_t n) {
  const int pad = field.width > static_cast<int>(n) ? field.width - static_cast<int>(n) : 0;
  if (!field.left) out.Repeat(' ', pad);
  out.Append(text, n);
  if (field.left) out.Repeat(' ', pad);
}

// Digits are stored least significant first and printed in reverse. Sixteen bytes hold the 10
// decimal or 8 hex digits of a 32-bit value. For 255 with "%#06x": n=2, prefix "0x", pad 2, zero
// padding, giving "0x00ff".
void PutNumber(Output& out, const Field& field, bool negative, uint32_t magnitude, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[16];
  int n = 0;
  for (uint32_t v = magnitude; v != 0; v /= base) buffer[n++] = digits[v % base];
  // A zero value stores no digits, so the minimum of one prints "0", while precision 0 prints
  // nothing.
  const int minDigits = field.precision >= 0 ? field.precision : 1;
  const int zeros = minDigits > n ? minDigits - n : 0;
  const char* prefix = negative ? "-" : (field.alternate && base == 16 && magnitude != 0) ? (upper ? "0X" : "0x") : "";
  const int prefixLength = static_cast<int>(std::strlen(prefix));
  int body = prefixLength + zeros + n;
  int pad = field.width > body ? field.width - body : 0;
  // '0' pads between the sign and the digits, unless left-aligned or a
  // precision is given.
  const bool zeroPad = field.zero && !field.left && field.precision < 0;
  if (!field.left && !zeroPad) out.Repeat(' ', pad);
  out.Append(prefix, static_cast<size_t>(prefixLength));
  if (zeroPad) out.Repeat('0', pad);
  out.Repeat('0', zeros);
  while (n > 0) out.Put(buffer[--n]);
  if (field.left) out.Repeat(' ', pad);
}

}  // namespace

int FormatBounded(char* out, size_t size, const char* format, va_list args) {
  if (!out || size == 0) return 0;
  Output o{out, size};
  if (!format) {
    out[0] = '\0';
    return 0;
  }
  va_list ap;
  va_copy(ap, args);
  // Once the buffer is full, the loop stops and the remaining arguments are never read.
  for (const char* p = format; *p && !o.Full(); ++p) {
    if (*p != '%') {
      o.Put(*p);
      continue;
    }
    ++p;
    Field field;
    for (;; ++p) {
      if (*p == '-') field.left = true;
      else if (*p == '0') field.zero = true;
      else if (*p == '#') field.alternate = true;
      else break;
    }
    // Clamping at each step keeps a long digit run from overflowing: "99999" becomes 1024.
    for (; *p >= '0' && *p <= '9'; ++p) field.width = std::min(kMaxWidth, field.width * 10 + (*p - '0'));
    if (*p == '.') {
      field.precision = 0;
      for (++p; *p >= '0' && *p <= '9'; ++p) field.precision = std::min(kMaxWidth, field.precision * 10 + (*p - '0'));
    }
    // 'l' and 'h' change nothing: int, LONG and DWORD are all 32 bits here.
    while (*p == 'l' || *p == 'h') ++p;
    switch (*p) {
      case '\0':
        // Stepping back lets the loop's ++p land on the terminator and end the loop.
        --p;  // a lone '%' at the end prints nothing
        break;
      case 'd':
      case 'i': {
        const int32_t v = va_arg(ap, int32_t);
        // Subtracting in unsigned arithmetic handles INT32_MIN, giving a magnitude of 2147483648.
        const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        PutNumber(o, field, v < 0, magnitude, 10, false);
        break;
      }
      case 'u':
        PutNumber(o, field, false, va_arg(ap, uint32_t), 10, false);
        break;
      case 'x':
      case 'X':
        PutNumber(o, field, false, va_arg(ap, uint32_t), 16, *p == 'X');
        break;
      case 'c': {
        // A char argument is promoted to int in the variable arguments, so it is fetched as int.
        const char c = static_cast<char>(va_arg(ap, int));
        PutPadded(o, field, &c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(ap, const char*);
        if (!text) text = "(null)";
        // With a precision, strnlen reads no further than that many bytes of the text.
        const size_t n = field.precision >= 0 ? strnlen(text, static_cast<size_t>(field.precision)) : std::strlen(text);
        PutPadded(o, field, text, n);
        break;
      }
      default:
        o.Put(*p);  // "%%", and an unknown conversion prints its letter
        break;
    }
  }
  va_end(ap);
  // Full keeps length below capacity, so the terminator always fits.
  out[o.length] = '\0';
  return static_cast<int>(o.length);
}

int wvsprintfA(char* out, const char* format, va_list args) { return FormatBounded(out, kWindowsLimit, format, args); }

int wsprintfA(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = wvsprintfA(out, format, args);
  va_end(args);
  return n;
}
