/*
 * Signs a folder tree and later checks that it is unchanged. Both directions rest on
 * BundleManifest, which turns the tree into one deterministic text; signing covers that text, and
 * verifying rebuilds it from disk and compares it against the stored signature. Any change to the
 * manifest's format or order therefore invalidates signatures made earlier. The signature file is
 * parsed strictly before its key or signature is used.
 */
#include "desktop/core/bundle_signature.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "desktop/core/update_rules.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::desktop {
namespace fs = std::filesystem;
namespace {

// Left out of the manifest because the signature is written here after the manifest is taken;
// including it would make signing change what was signed.
constexpr char kSignatureDir[] = "Contents/_CodeSignature";
// The signature file is small; anything larger is not ours.
constexpr size_t kMaxSignatureFile = 1024;

// libsodium wants sodium_init to run before its other functions. The local static runs it once,
// even when several threads arrive together.
void InitSodium() {
  static const int once = sodium_init();
  (void)once;  // -1 only when no randomness source exists; key generation then fails loudly below
}

// Accepts exactly n lowercase digits, so each value has a single accepted spelling.
bool IsHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The signed file as (key, signature), strictly parsed.
Result<std::pair<std::string, std::string>> ReadSignatureFile(const std::string& bundle) {
  const std::string path = bundle + "/" + kBundleSignatureFile;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in this place counts as unsigned, just like a
  // missing file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Errorf("%s: code object is not signed at all", bundle);
  }
  // Tested before reading, so an oversized file is not loaded into memory.
  if (static_cast<size_t>(st.st_size) > kMaxSignatureFile) return base::Errorf("%s: invalid signature", bundle);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  auto lines = base::Split(text, "\n");
  // Splitting "key K\nsig S\n" gives three pieces, the last one empty. A missing final newline
  // gives two pieces, and extra text either fills the third or adds a fourth; all of these are
  // refused.
  if (lines.size() != 3 || !lines[2].empty() || !base::HasPrefix(lines[0], "key ") ||
      !base::HasPrefix(lines[1], "sig ")) {
    return base::Errorf("%s: invalid signature", bundle);
  }
  std::string key = lines[0].substr(4), sig = lines[1].substr(4);
  // 64 digits are a 32-byte key and 128 digits a 64-byte signature.
  if (!IsHex(key, 64) || !IsHex(sig, 128)) return base::Errorf("%s: invalid signature", bundle);
  return std::make_pair(key, sig);
}

}  // namespace

Ed25519KeyPair NewEd25519KeyPair() {
  InitSodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  Ed25519KeyPair kp{base::HexEncode(std::span<const uint8_t>(pk, sizeof pk)),
                    base::HexEncode(std::span<const uint8_t>(sk, sizeof sk))};
  // Wipes the raw secret from the stack; the hex copy in the returned pair is then the caller's to
  // protect.
  sodium_memzero(sk, sizeof sk);
  return kp;
}

// Walks the tree once, collects one line per entry, then sorts and joins them. The first entry
// that cannot be read or described fails the whole call, so a partial manifest is never returned.
Result<std::string> BundleManifest(const std::string& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return base::Errorf("lstat %s: %s", bundle, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s: not a bundle folder", bundle);
  std::vector<std::pair<std::string, std::string>> lines;  // (relative path, line)
  std::error_code ec;
  // Without the follow option the walk does not descend into linked folders, so it stays inside
  // the bundle.
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
  if (ec) return base::Errorf("read %s: %s", bundle, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Errorf("read %s: %s", bundle, ec.message());
    const std::string full = it->path().string();
    // A purely textual step: "/a/X.app/Contents/Info" below "/a/X.app" gives "Contents/Info". The
    // manifest thus does not depend on where the bundle is installed.
    const std::string rel = fs::path(full).lexically_relative(bundle).string();
    if (rel == kSignatureDir || base::HasPrefix(rel, std::string(kSignatureDir) + "/")) {
      // Stops the next increment from entering the signature folder.
      if (rel == kSignatureDir) it.disable_recursion_pending();
      continue;
    }
    const std::string hexRel = base::HexEncode(rel);
    struct stat es {};
    if (::lstat(full.c_str(), &es) != 0) return base::Errorf("lstat %s: %s", full, std::strerror(errno));
    // Drops the file type but keeps the setuid, setgid and sticky bits along with the permissions:
    // 0100755 becomes 755.
    const unsigned mode = es.st_mode & 07777;
    if (S_ISDIR(es.st_mode)) {
      // A folder "app" with mode 755 gives "d 755 617070".
      lines.emplace_back(rel, base::Sprintf("d %o %s\n", mode, hexRel));
    } else if (S_ISREG(es.st_mode)) {
      auto sum = computeRegularFileSHA256(full);
      if (!sum.ok()) return sum.error();
      lines.emplace_back(rel, base::Sprintf("f %o %s %s\n", mode, hexRel, *sum));
    } else if (S_ISLNK(es.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
      if (n < 0) return base::Errorf("readlink %s: %s", full, std::strerror(errno));
      // readlink adds no terminating zero, so the target's length comes from n.
      lines.emplace_back(
          rel, base::Sprintf("l %s %s\n", hexRel, base::HexEncode(std::string_view(target, static_cast<size_t>(n)))));
    } else {
      return base::Errorf("%s: unsupported entry %s", bundle, rel);
    }
  }
  // A folder that cannot be read to its end ends the walk with the error set: the list is incomplete.
  if (ec) return base::Errorf("read %s: %s", bundle, ec.message());
  // Directory iteration has no defined order. Sorting by relative path makes equal trees give
  // equal text on every machine.
  std::sort(lines.begin(), lines.end());
  std::string manifest;
  for (const auto& [rel, line] : lines) manifest += line;
  return manifest;
}

// The secret must decode to libsodium's 64-byte form. An existing signature file is overwritten,
// so a bundle can be signed again.
Error SignBundle(const std::string& bundle, const std::string& secret_hex) {
  InitSodium();
  auto sk = base::HexDecode(secret_hex);
  if (!sk.ok() || sk->size() != crypto_sign_SECRETKEYBYTES) return Error::New("invalid secret key");
  auto manifest = BundleManifest(bundle);
  if (!manifest.ok()) return manifest.error();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest->data()), manifest->size(),
                       sk->data());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // The public key is derived from the secret one, so the file names the key that made the
  // signature.
  crypto_sign_ed25519_sk_to_pk(pk, sk->data());
  std::error_code ec;
  fs::create_directories(fs::path(bundle) / kSignatureDir, ec);
  if (ec) return base::Errorf("mkdir: %s", ec.message());
  std::ofstream out(bundle + "/" + kBundleSignatureFile, std::ios::binary | std::ios::trunc);
  out << "key " << base::HexEncode(std::span<const uint8_t>(pk, sizeof pk)) << "\n"
      << "sig " << base::HexEncode(std::span<const uint8_t>(sig, sizeof sig)) << "\n";
  // Closing writes out what is still buffered, so the test after it also catches a late write
  // failure.
  out.close();
  if (!out) return Error::New("write signature failed");
  return {};
}

// Checks run from cheap to costly: file format, signer, then hashing the whole tree. Without a
// required key any signer is accepted, and the caller learns from the returned key who it was.
Result<std::string> VerifyBundleSignature(const std::string& bundle, const std::string& required_key_hex) {
  InitSodium();
  auto signature = ReadSignatureFile(bundle);
  if (!signature.ok()) return signature.error();
  const auto& [key, sig] = *signature;
  // The stored key is lowercase, but the required one may be given in either case.
  if (!required_key_hex.empty() && !base::EqualFold(key, required_key_hex)) {
    return base::Errorf("%s: failed to satisfy code requirement(s)", bundle);
  }
  auto manifest = BundleManifest(bundle);
  if (!manifest.ok()) return manifest.error();
  auto pk = base::HexDecode(key);
  auto sg = base::HexDecode(sig);
  if (!pk.ok() || !sg.ok()) return base::Errorf("%s: invalid signature", bundle);
  // The call takes no lengths for key and signature; the digit counts enforced while parsing
  // guarantee the 32 and 64 bytes it reads. A changed, added, removed or renamed entry alters the
  // manifest and ends here.
  if (crypto_sign_verify_detached(sg->data(), reinterpret_cast<const unsigned char*>(manifest->data()),
                                  manifest->size(), pk->data()) != 0) {
    return base::Errorf("%s: a sealed resource is missing or invalid", bundle);
  }
  return key;
}

}  // namespace tavren::desktop
