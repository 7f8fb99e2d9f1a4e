#include "desktop/open_external.h"

#include <boost/url/parse.hpp>

#include "desktop/text.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::desktop {
namespace {

Error ParseError(std::string_view why) {
  return base::Errorf("非法的链接格式: %w", Error::New(std::string(why), base::ErrorKind::kInvalid));
}

}  // namespace

base::Result<std::string> ValidateExternalLink(std::string_view raw) {
  const std::string link = base::TrimSpace(raw);
  if (link.empty()) return Error::New("链接地址不能为空", base::ErrorKind::kInvalid);
  if (HasControlCharacter(link)) return ParseError("invalid control character in URL");
  auto parsed = boost::urls::parse_uri_reference(link);
  if (!parsed) return ParseError(parsed.error().message());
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
