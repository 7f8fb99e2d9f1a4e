// Detached Ed25519 signatures of application bundles: what "codesign" means on Linux.
//
// A bundle's manifest lists every entry below the bundle (the signature folder
// "Contents/_CodeSignature" left out), sorted by relative path, one line each:
//   "d <mode> <path>\n"            a folder
//   "f <mode> <path> <sha256>\n"   a regular file and the SHA-256 of its contents
//   "l <path> <target>\n"          a symbolic link and its target (not followed)
// (mode in octal, permission bits only; path and target hex-encoded so that no name can make two
// trees read alike). Any other kind of entry, or a bundle that is itself a link, is refused. The signature file
// "Contents/_CodeSignature/ed25519" holds two lines: "key <64 hex>" (the signer's public key) and
// "sig <128 hex>" (the detached signature of the manifest). Functions are pure; any thread.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace tavren::desktop {

inline constexpr char kBundleSignatureFile[] = "Contents/_CodeSignature/ed25519";

struct Ed25519KeyPair {
  std::string public_hex;  // 64 hex characters
  std::string secret_hex;  // 128 hex characters (libsodium's secret key form)
};
Ed25519KeyPair NewEd25519KeyPair();

Result<std::string> BundleManifest(const std::string& bundle);
// Writes the signature file (creating Contents/_CodeSignature).
Error SignBundle(const std::string& bundle, const std::string& secret_hex);
// Checks the bundle's signature; with a required key (64 hex) the signer must be that key. Returns the
// signer's public key in hex.
Result<std::string> VerifyBundleSignature(const std::string& bundle, const std::string& required_key_hex = "");

}  // namespace tavren::desktop
