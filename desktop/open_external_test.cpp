#include "desktop/open_external.h"

#include <gtest/gtest.h>

namespace tavren::desktop {
namespace {

TEST(OpenExternal, SchemeRules) {
  struct Case {
    std::string link;
    std::string error;  // "" = accepted; else the message (a prefix when it ends in a blank)
  } cases[] = {
      // clang-format off
      {"https://example.com/help", ""},
      {"  HTTP://Example.com  ", ""},
      {"http://10.0.0.1:8080/x?y=1#z", ""},
      {"mailto:support@example.com", ""},
      {"MAILTO:ops@example.com?subject=hi", ""},
      {"", "链接地址不能为空"},
      {"   \t ", "链接地址不能为空"},
      {"ftp://example.com/file", "安全策略拒绝打开非受控协议: ftp"},
      {"FILE:///etc/passwd", "安全策略拒绝打开非受控协议: file"},
      {"javascript:alert(1)", "安全策略拒绝打开非受控协议: javascript"},
      {"tavren://auth-callback", "安全策略拒绝打开非受控协议: tavren"},
      {"example.com", "安全策略拒绝打开非受控协议: "},
      {"http:///nohost", "链接缺少有效主机名"},
      {"https://", "链接缺少有效主机名"},
      {"mailto:", "邮件链接缺少有效收件人"},
      {"mailto:%20", "邮件链接缺少有效收件人"},
      // Links that do not parse: the reason in words a user understands, never the parser's own.
      {"http://[::1", "非法的链接格式: 链接中的 IPv6 地址缺少右方括号"},
      {"http://exa mple.com/", "非法的链接格式: 链接中含有空格"},
      {"http://example.com/%zz", "非法的链接格式: 链接中的百分号编码不完整（% 后应为两位十六进制数）"},
      {"https://example.com/a%2", "非法的链接格式: 链接中的百分号编码不完整（% 后应为两位十六进制数）"},
      {"https://exa<mple>.com/", "非法的链接格式: 链接中含有无法识别的字符或结构"},
      {"http://exa\"mple.com/", "非法的链接格式: 链接中含有无法识别的字符或结构"},
      {"https://example.com/\nx", "非法的链接格式: 链接中含有控制字符"},
      {"https://example.com/\x7f", "非法的链接格式: 链接中含有控制字符"},
      // Chinese paths and host names are links too.
      {"https://example.com/帮助中心?q=接入", ""},
      {"https://例子.测试/", ""},
      // Hardening beyond the scheme rules: hidden hosts and control characters.
      {"https://%20/", "链接缺少有效主机名"},
      {"http://%00evil.example/", "链接缺少有效主机名"},
      {"mailto:a%0Ab@example.com", "邮件链接缺少有效收件人"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = ValidateExternalLink(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.link << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.link;
      // The scheme rule names the scheme; every other message is exact.
      if (c.error.back() == ' ')
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.link << ": " << r.error().message();
      else EXPECT_EQ(r.error().message(), c.error) << c.link;
    }
  }
  EXPECT_EQ(*ValidateExternalLink("  https://example.com/a  "), "https://example.com/a");
  EXPECT_EQ(ValidateExternalLink("ftp://x").error().message(), "安全策略拒绝打开非受控协议: ftp");
}

}  // namespace
}  // namespace tavren::desktop
