/*
 * Decides which update addresses, file names and paths are acceptable, and computes the digest and
 * percentage that go with a download. The functions keep no shared state: each result depends on
 * the arguments and, for hashing and the bundle lookup, on the file system. Path comparisons rest
 * on one lexical normalizer, which the installer applies to both sides before it accepts a
 * package's folder. The bundle lookup uses it too, after links are resolved, so that climbing to
 * the parent folder is meaningful.
 */
#include "desktop/core/update_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/url/parse.hpp>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::desktop {
namespace urls = boost::urls;

bool IsSha256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Callers should go on with the returned string, since surrounding spaces are accepted here but
// removed only in the result.
Result<std::string> CheckUpdateUrl(std::string_view url) {
  std::string trimmed = base::TrimSpace(url);
  if (trimmed.empty()) return Error::New("下载地址为空", ErrorKind::kInvalid);
  const Error bad = Error::New("非法的更新包下载地址", ErrorKind::kInvalid);
  auto parsed = urls::parse_uri(trimmed);
  if (!parsed) return bad;
  if (base::ToLower(parsed->scheme()) != "https") return bad;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return bad;
  // Credentials in the address would travel to whatever host is named; nothing needs them.
  if (parsed->has_userinfo()) return bad;
  return trimmed;
}

std::string UpdatePackageName(std::string_view url) {
  constexpr char kFallback[] = "tavren-update";
  const std::string trimmed = base::TrimSpace(url);
  auto parsed = urls::parse_uri_reference(trimmed);
  if (!parsed) return kFallback;
  // The last non-empty segment, decoded on its own: an encoded "/" inside it stays in the name and
  // so refuses it, rather than silently picking a part of it.
  std::string name;
  // Empty segments are passed over, so "/dl/app.dmg/" still yields "app.dmg".
  for (const auto& seg : parsed->segments()) {
    if (!seg.empty()) name = seg;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return kFallback;
  }
  return name;
}

// Works on the text alone and never looks at the disk, so links are not resolved.
// "/a/./b/../../../c" becomes "/c", while the relative "a/../../b" becomes "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> out;
  for (const auto& seg : base::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." already kept has no known parent to cancel, so "../.." must stay whole. At the root
      // a surplus ".." is simply dropped.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string joined = base::Join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::string SystemTempDir(std::string_view tmpdir) {
  std::string dir(tmpdir);
  return dir.empty() ? "/tmp" : dir;
}

std::string resolveUpdateDownloadDir(std::string_view tmpdir) {
  return (std::filesystem::path(SystemTempDir(tmpdir)) / "tavren-updates").string();
}

Result<std::string> computeRegularFileSHA256(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &st) != 0) return base::Errorf("lstat %s: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("非普通文件: %s", path);
  // O_NOFOLLOW: the entry checked above cannot be swapped for a link before the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(kUpdatePieceSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which could overwrite errno.
      Error err = base::Errorf("read %s: %s", path, std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  return base::HexEncode(std::span<const uint8_t>(digest.data(), len));
}

// Returns the innermost enclosing ".app" folder, or "" when there is none, in which case the
// installer just opens the image.
std::string currentMacAppBundlePath(const std::string& exe, const std::string& cwd) {
  if (exe.empty()) return "";
  std::string path = exe;
  if (path[0] != '/') {
    if (cwd.empty()) return "";
    path = cwd + "/" + (base::HasPrefix(path, "./") ? path.substr(2) : path);
  }
  char buf[PATH_MAX];
  // When the path cannot be resolved, the unresolved spelling is used.
  if (::realpath(path.c_str(), buf) != nullptr) path = buf;
  path = CleanPath(path);
  // The parent of "/" is "/" again, so without this test the climb would never end.
  while (path != "/" && path != ".") {
    if (base::HasSuffix(base::ToLower(path), ".app")) return path;
    path = std::filesystem::path(path).parent_path().string();
    if (path.empty()) break;
  }
  return "";
}

nlohmann::json UpdateProgress::ToJson() const {
  return nlohmann::json{{"status", status},         {"percent", percent}, {"downloadedBytes", downloadedBytes},
                        {"totalBytes", totalBytes}, {"message", message}, {"filePath", filePath}};
}

// Division rounds down, so 999 of 1000 gives 99, and 250 of 200 is capped at 100. An unknown or
// zero total gives 0.
int UpdatePercent(int64_t downloaded, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(downloaded * 100 / total, 100));
}

}  // namespace tavren::desktop
