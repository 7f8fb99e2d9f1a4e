#include "desktop/open_external.h"

#include <boost/url/parse.hpp>

#include "desktop/text.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::desktop {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool HasBadPercent(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return true;
  return false;
}

// The reason the user reads after "非法的链接格式: ". The URL parser's own words ("mismatch", "leftover")
// mean nothing to a user, so the reason names what is wrong with the link as they typed it.
std::string WhyNotALink(std::string_view link) {
  if (HasControlCharacter(link)) return "链接中含有控制字符";
  if (link.find(' ') != std::string_view::npos) return "链接中含有空格";
  if (HasBadPercent(link)) return "链接中的百分号编码不完整（% 后应为两位十六进制数）";
  const size_t open = link.find('[');
  if (open != std::string_view::npos && link.find(']', open) == std::string_view::npos)
    return "链接中的 IPv6 地址缺少右方括号";
  return "链接中含有无法识别的字符或结构";
}

// Links as people write them carry Chinese paths or host names; the parser takes only ASCII, so those
// bytes are percent-encoded for the check (the link handed to the opener stays as it was).
std::string EncodeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error ParseError(std::string_view link) {
  return base::Errorf("非法的链接格式: %w", Error::New(WhyNotALink(link), base::ErrorKind::kInvalid));
}

}  // namespace

base::Result<std::string> ValidateExternalLink(std::string_view raw) {
  const std::string link = base::TrimSpace(raw);
  if (link.empty()) return Error::New("链接地址不能为空", base::ErrorKind::kInvalid);
  if (HasControlCharacter(link)) return ParseError(link);
  const std::string ascii = EncodeNonAscii(link);
  auto parsed = boost::urls::parse_uri_reference(ascii);
  if (!parsed) return ParseError(link);
  const auto& u = *parsed;
  const std::string scheme = base::ToLower(std::string(u.scheme()));
  if (scheme == "http" || scheme == "https") {
    // host() is percent-decoded: "%20" or "%00" must not pass as a host.
    const std::string host = u.host();
    if (base::TrimSpace(host).empty() || HasControlCharacter(host))
      return Error::New("链接缺少有效主机名", base::ErrorKind::kInvalid);
  } else if (scheme == "mailto") {
    const std::string to = u.path();
    if (base::TrimSpace(to).empty() || HasControlCharacter(to))
      return Error::New("邮件链接缺少有效收件人", base::ErrorKind::kInvalid);
  } else {
    return base::KindErrorf(base::ErrorKind::kInvalid, "安全策略拒绝打开非受控协议: %s", scheme);
  }
  return link;
}

}  // namespace tavren::desktop
