// The macOS tools of the self-update, carried out on Linux behind the same runner and starter:
//
//   /usr/bin/hdiutil attach -nobrowse -readonly -mountpoint MP PKG
//       the package is a squashfs image: as root a read-only loop mount on MP, otherwise unpacked
//       into MP with unsquashfs.
//   /usr/bin/hdiutil detach MP -force
//       unmounts MP when it is a mount point (an unpacked image is removed with the mount point).
//   /usr/bin/codesign --verify BUNDLE
//       the running application counts as signed when it was built with a release public key.
//   /usr/bin/codesign -d -r- BUNDLE
//       prints the running application's designated requirement: "designated => ed25519 key HEX".
//   /usr/bin/codesign --verify --deep --strict [-R=REQUIREMENT] BUNDLE
//       checks BUNDLE's detached Ed25519 signature (bundle_signature.h); with -R the signer must be
//       the key the requirement names.
//   /usr/bin/open PKG                   (starter) handed to xdg-open.
// Every other line goes to the fallback runner or starter unchanged. The installer script written on
// Linux (update_script.h) uses cp, pkexec and the new executable for ditto, osascript and "open -n";
// for "codesign --verify --deep --strict STAGE" it runs the installed application's own executable as
//   Tavren --verify-bundle STAGE
// (RunVerifyBundleCommand below), so that the check runs where the copy is made, with the release
// key built into the installed program rather than one the update brings along.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/updater.h"
#include "platform/sys/command_runner.h"

namespace tavren::desktop {

inline constexpr char kHdiutilPath[] = "/usr/bin/hdiutil";
inline constexpr char kCodesignPath[] = "/usr/bin/codesign";
inline constexpr char kOpenPath[] = "/usr/bin/open";

// The release public key built into this program (64 hex characters), "" for an unsigned build.
extern const char kReleasePublicKeyHex[];

struct UpdateToolOptions {
  bool as_root = false;
  std::string release_key_hex = kReleasePublicKeyHex;
  std::string mount = "mount";
  std::string umount = "umount";
  std::string unsquashfs = "unsquashfs";
  std::string xdg_open = "/usr/bin/xdg-open";
};

// The command-line entry of the bundle check. For the arguments (after the program name)
// {"--verify-bundle", BUNDLE}: checks BUNDLE's signature, the signer being release_key_hex when it is
// set (any valid signer otherwise, like codesign without a requirement), prints codesign's answer
// (success on standard output, the reason on standard error) and returns the exit status, 0 for a
// valid bundle, 1 otherwise. Any other arguments: nullopt (the program runs as usual).
inline constexpr char kVerifyBundleFlag[] = "--verify-bundle";
std::optional<int> RunVerifyBundleCommand(const std::vector<std::string>& args, const std::string& release_key_hex);

std::shared_ptr<sys::CommandRunner> NewUpdateToolRunner(std::shared_ptr<sys::CommandRunner> fallback,
                                                        UpdateToolOptions options);
Starter NewUpdateStarter(Starter fallback, UpdateToolOptions options = {});

}  // namespace tavren::desktop
