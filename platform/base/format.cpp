/*
 * Renders printf-style text with Go's verbs. Format scans the format string once, gathers flags,
 * width and precision into a Spec for each directive and hands it with the next Arg to FormatArg,
 * which picks a renderer by argument type and verb and sends the result through Pad. A verb that
 * does not fit goes to BadVerb, which calls FormatArg again with a default Spec. Mistakes in the
 * arguments thus end up as visible markers in the text instead of failures. FormatDuration and
 * Quote can be called alone and also serve duration arguments and %q.
 */
#include "platform/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavren::base {

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude does not fit
  // the signed type.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  // Returns v / 10^prec and leaves the fraction in digits: 1500000 with prec 6 returns 1 and sets
  // ".5", while 2000000 returns 2 and an empty string.
  auto frac = [](uint64_t v, int prec, std::string& digits) -> uint64_t {
    // digits of v % 10^prec without trailing zeros, with a leading '.' when any remain
    std::string s;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = int(v % 10);
      // Digits arrive lowest first, so zeros are dropped only until the first non-zero one; later
      // zeros carry place value, as in "1.05s".
      print = print || digit != 0;
      if (print) s.insert(s.begin(), char('0' + digit));
      v /= 10;
    }
    if (print) s.insert(s.begin(), '.');
    digits = s;
    return v;
  };
  if (u < 1000000000ULL) {
    // sub-second: ns, µs or ms
    int prec = 0;
    const char* unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign U+00B5 spelled as its two UTF-8 bytes, independent of the source file's
      // encoding.
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string digits;
    uint64_t whole = frac(u, prec, digits);
    out = std::to_string(whole) + digits + unit;
  } else {
    std::string digits;
    uint64_t secs = frac(u, 9, digits);
    std::string s = std::to_string(secs % 60) + digits + "s";
    uint64_t mins = secs / 60;
    // Once a larger unit appears the smaller ones stay even at zero: 3600 seconds give "0s", then
    // "0m0s", then "1h0m0s". Hours are the largest unit and are not reduced further.
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short escape become two hex digits, so 0x01 prints as
          // \x01.
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    // Validate one UTF-8 sequence; keep it when valid, escape the byte otherwise.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length is tested before the loop reads the following bytes, so a sequence cut off at the
    // end of s is never read past. A len of 0 means c cannot start a sequence.
    bool valid = len > 0 && i + len <= s.size();
    for (int k = 1; valid && k < len; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) valid = false;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the one byte is escaped and i moves by one, so a good character directly after a
      // broken sequence is still kept.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
    }
  }
  out += '"';
  return out;
}

namespace fmt_detail {

namespace {

void Pad(std::string& out, const Spec& spec, std::string_view body, bool numeric) {
  int w = spec.width;
  int len = 0;
  // width counts characters (runes), not bytes
  for (unsigned char c : body)
    if ((c & 0xc0) != 0x80) len++;
  // An unset width is -1 and always ends here. A body wider than the field is kept whole, never
  // cut.
  if (w <= len) {
    out.append(body);
    return;
  }
  size_t fill = size_t(w - len);
  // Left alignment wins over zero padding, since zeros on the right would change a number's value.
  // Otherwise "-7" in width 5 with the zero flag gives "-0007".
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // zeros go after a sign
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      out += body[0];
      out.append(fill, '0');
      out.append(body.substr(1));
    } else {
      out.append(fill, '0');
      out.append(body);
    }
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntText(const Arg& a, int base, bool upper, const Spec& spec) {
  bool neg = a.type == Arg::Type::kInt && a.i < 0;
  uint64_t mag = a.type == Arg::Type::kInt ? (neg ? uint64_t(0) - uint64_t(a.i) : uint64_t(a.i)) : a.u;
  // The longest case is base 2, 64 digits for a uint64_t, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& ch : digits) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // Precision is a minimum count of digits. The sign and the 0x prefix are added afterwards and do
  // not count: -7 with precision 3 gives "-007".
  if (spec.precision >= 0 && int(digits.size()) < spec.precision)
    digits.insert(0, size_t(spec.precision - int(digits.size())), '0');
  std::string prefix;
  if (neg) prefix = "-";
  else if (spec.plus) prefix = "+";
  else if (spec.space) prefix = " ";
  if (spec.sharp && base == 16) prefix += upper ? "0X" : "0x";
  return prefix + digits;
}

std::string FloatText(double f, char verb, int prec, const Spec& spec) {
  if (std::isinf(f) || std::isnan(f)) {
    // As Go prints them: an infinity always carries its sign ("+Inf" unless ' ' asks for a space), a NaN
    // only the one a flag asks for.
    const char* sign = f < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : std::isinf(f) ? "+" : "";
    return std::string(sign) + (std::isnan(f) ? "NaN" : "Inf");
  }
  char buf[512];
  std::to_chars_result r;
  if (verb == 'v' || (verb == 'g' && prec < 0)) {
    // shortest representation that round-trips, Go's %v for float64 (exponent when < 1e-4 or >= 1e21)
    double a = std::fabs(f);
    // Between the two limits the fixed form is used, so 100.0 prints "100" and 1e21 prints
    // "1e+21". Zero is tested apart because it lies below 1e-4 yet must print as "0".
    if (a != 0 && (a < 1e-4 || a >= 1e21)) r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    else r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Go writes exponents with at least two digits: 1e+21, 1e-05
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e);
      std::string ex = s.substr(e + 1);
      char sign = '+';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
        sign = ex[0];
        ex = ex.substr(1);
      }
      if (ex.size() < 2) ex.insert(0, "0");
      s = mant + "e" + sign + ex;
    }
    if (spec.plus && f >= 0) s = "+" + s;
    return s;
  }
  // Six digits is printf's own default, so %f of 1.5 gives "1.500000".
  if (prec < 0) prec = 6;
  char fmtbuf[16];
  // Builds the format for the real call: plus, precision 2 and verb f give "%+.2f".
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", spec.plus ? "+" : "", prec, verb);
  std::snprintf(buf, sizeof buf, fmtbuf, f);
  return buf;
}

std::string HexOfBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Writes the marker for a verb that does not fit, such as "%!d(string=x)". The value is printed
// with a fresh Spec whose verb is v, which the built-in types accept, so the call back into
// FormatArg does not come here again.
void BadVerb(std::string& out, const Spec& spec, const Arg& a) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += a.type_name;
  out += '=';
  Spec v;
  FormatArg(out, v, a);
  out += ')';
}

}  // namespace

// Each branch fills body and leaves the padding to the single Pad call at the end. The bad-verb
// paths write straight to out and return, so their markers are not padded.
void FormatArg(std::string& out, const Spec& spec, const Arg& a) {
  std::string body;
  bool numeric = false;
  switch (a.type) {
    // A nil prints the same for every verb, so %s or %w on a nil Error is not reported as a wrong
    // verb.
    case Arg::Type::kNil: body = "<nil>"; break;
    case Arg::Type::kBool:
      if (spec.verb == 'v' || spec.verb == 't') {
        body = a.b ? "true" : "false";
      } else {
        BadVerb(out, spec, a);
        return;
      }
      break;
    case Arg::Type::kInt:
    case Arg::Type::kUint:
      numeric = true;
      switch (spec.verb) {
        case 'v':
        case 'd': body = IntText(a, 10, false, spec); break;
        case 'x': body = IntText(a, 16, false, spec); break;
        case 'X': body = IntText(a, 16, true, spec); break;
        case 'o': body = IntText(a, 8, false, spec); break;
        case 'b': body = IntText(a, 2, false, spec); break;
        // Encodes the code point as UTF-8, six bits in each following byte: 0x4E2D becomes E4 B8
        // AD.
        case 'c': {
          uint32_t cp = a.type == Arg::Type::kInt ? uint32_t(a.i) : uint32_t(a.u);
          if (cp < 0x80) {
            body = std::string(1, char(cp));
          } else if (cp < 0x800) {
            body = {char(0xc0 | (cp >> 6)), char(0x80 | (cp & 0x3f))};
          } else if (cp < 0x10000) {
            body = {char(0xe0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3f)), char(0x80 | (cp & 0x3f))};
          } else {
            body = {char(0xf0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3f)), char(0x80 | ((cp >> 6) & 0x3f)),
                    char(0x80 | (cp & 0x3f))};
          }
          // The result is a character now, so the zero flag must not pad it with zeros.
          numeric = false;
          break;
        }
        case 'q': {
          uint32_t cp = a.type == Arg::Type::kInt ? uint32_t(a.i) : uint32_t(a.u);
          body = "'" + std::string(1, char(cp)) + "'";
          numeric = false;
          break;
        }
        case 'f':
        case 'e':
        case 'g': {
          BadVerb(out, spec, a);
          return;
        }
        default: BadVerb(out, spec, a); return;
      }
      break;
    case Arg::Type::kFloat:
      numeric = true;
      switch (spec.verb) {
        case 'v':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': body = FloatText(a.f, spec.verb == 'F' ? 'f' : spec.verb, spec.precision, spec); break;
        default: BadVerb(out, spec, a); return;
      }
      break;
    case Arg::Type::kString:
      switch (spec.verb) {
        case 'v':
        case 's':
          // substr clamps the count, so a precision beyond the end of the string gives the whole
          // string.
          body = spec.precision >= 0 ? std::string(a.s.substr(0, size_t(spec.precision))) : std::string(a.s);
          break;
        case 'q': body = Quote(a.s); break;
        case 'x': body = HexOfBytes(a.s, false); break;
        case 'X': body = HexOfBytes(a.s, true); break;
        default: BadVerb(out, spec, a); return;
      }
      break;
    case Arg::Type::kError:
      switch (spec.verb) {
        case 'v':
        case 's':
        case 'w': body = a.err->message(); break;
        case 'q': body = Quote(a.err->message()); break;
        default: BadVerb(out, spec, a); return;
      }
      break;
    case Arg::Type::kCustom:
      // The callback writes into body, not out, so that its result can be padded as a whole.
      if (!a.custom(body, spec)) {
        BadVerb(out, spec, a);
        return;
      }
      break;
  }
  Pad(out, spec, body, numeric);
}

// Expands fmt with args. When wrapped_index is given, the caller sets it to a negative value first
// and afterwards finds there the position of the first error formatted with %w.
std::string Format(std::string_view fmt, std::span<const Arg> args, int* wrapped_index) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // flags
    for (; i < n; i++) {
      // A 0 is a flag only here, ahead of the width digits: "%05d" sets zero and width 5, while
      // "%10d" stops at the 1 and reads width 10.
      char c = fmt[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = !spec.minus;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    // width (a '*' takes it from the arguments)
    if (i < n && fmt[i] == '*') {
      // The star uses up an argument ahead of the value, so "%*d" with 5 and 42 prints 42 in width
      // 5. The index advances even when no argument is left, and the verb then reports MISSING.
      if (argi < args.size()) spec.width = int(args[argi].type == Arg::Type::kInt ? args[argi].i : args[argi].u);
      argi++;
      i++;
    } else {
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        // The -1 of an unset width is replaced by 0 at the first digit, so "12" goes from -1 to 1
        // to 12.
        spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (fmt[i] - '0');
        i++;
      }
    }
    if (i < n && fmt[i] == '.') {
      i++;
      // A dot without digits means precision 0, which differs from the unset -1: "%.f" prints no
      // decimals.
      spec.precision = 0;
      if (i < n && fmt[i] == '*') {
        if (argi < args.size()) spec.precision = int(args[argi].type == Arg::Type::kInt ? args[argi].i : args[argi].u);
        argi++;
        i++;
      } else {
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
          spec.precision = spec.precision * 10 + (fmt[i] - '0');
          i++;
        }
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    // A literal percent sign uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    spec.verb = verb;
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi];
    if (verb == 'w') {
      // The test for a negative index keeps the first %w error as the cause; later ones only add
      // their text. A nil argument is accepted below but not recorded, so Errorf then returns an
      // error without a cause.
      if (a.type == Arg::Type::kError && wrapped_index && *wrapped_index < 0) *wrapped_index = int(argi);
      if (a.type != Arg::Type::kError && a.type != Arg::Type::kNil) {
        BadVerb(out, spec, a);
        argi++;
        continue;
      }
    }
    FormatArg(out, spec, a);
    argi++;
  }
  // Arguments that no directive used are listed with their types: "a" with 1 gives "a%!(EXTRA
  // int=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].type_name;
      out += '=';
      Spec v;
      FormatArg(out, v, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace fmt_detail
}  // namespace tavren::base
