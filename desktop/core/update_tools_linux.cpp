/*
 * Lets the updater keep issuing macOS command lines on Linux. A runner recognises exact argument
 * shapes and either answers them in-process from the bundle signature check or rewrites them for
 * mount, umount and unsquashfs, which run through the fallback; a starter does the same for
 * opening a package. The release key in the options decides both whether the running application
 * counts as signed and which requirement it reports. The same signature check is also offered as a
 * command-line entry that returns an exit status.
 */
#include "desktop/core/update_tools_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "desktop/core/bundle_signature.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

#ifndef TAVREN_RELEASE_PUBLIC_KEY
#define TAVREN_RELEASE_PUBLIC_KEY ""
#endif

namespace tavren::desktop {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to this source.
const char kReleasePublicKeyHex[] = TAVREN_RELEASE_PUBLIC_KEY;

namespace {

// Shared by the "-d -r-" answer and the "-R=" parser, so that a requirement printed by one is
// accepted by the other. Change both sides together.
constexpr char kRequirementPrefix[] = "ed25519 key ";

// Shapes text like a finished process: standard output for status 0, otherwise standard error plus
// err. The text is copied there first and moved into combined last.
sys::CommandOutput Answer(int code, std::string text) {
  sys::CommandOutput out;
  out.exit_code = code;
  if (code == 0) {
    out.stdout_text = text;
  } else {
    out.stderr_text = text;
    out.err = base::Errorf("exit status %d", code);
  }
  out.combined = std::move(text);
  return out;
}

// True when path is a mount point (its device differs from its parent's).
bool IsMountPoint(const std::string& path) {
  struct stat self {
  }, parent{};
  // lstat keeps a symbolic link from counting as a mount point; any failed stat also answers
  // false.
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const std::string up = std::filesystem::path(path).parent_path().string();
  if (::stat(up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// Lines match by exact word count and position, with the count tested first so that the indexes
// stay in range. One option more or less sends the line to the fallback.
class UpdateToolRunner final : public sys::CommandRunner {
 public:
  using CommandRunner::Run;
  UpdateToolRunner(std::shared_ptr<sys::CommandRunner> fallback, UpdateToolOptions options)
      : fallback_(std::move(fallback)), options_(std::move(options)) {}

  sys::CommandOutput Run(const sys::Command& cmd) override {
    const auto& a = cmd.argv;
    if (a.size() == 7 && a[0] == kHdiutilPath && a[1] == "attach" && a[2] == "-nobrowse" && a[3] == "-readonly" &&
        a[4] == "-mountpoint") {
      return Attach(a[5], a[6]);
    }
    if (a.size() == 4 && a[0] == kHdiutilPath && a[1] == "detach" && a[3] == "-force") return Detach(a[2]);
    // The three-word form asks about the running application: the path only appears in the
    // message, and the answer depends on whether a release key is set.
    if (a.size() == 3 && a[0] == kCodesignPath && a[1] == "--verify") {
      if (options_.release_key_hex.empty()) return Answer(1, a[2] + ": code object is not signed at all");
      return Answer(0, "");
    }
    if (a.size() == 4 && a[0] == kCodesignPath && a[1] == "-d" && a[2] == "-r-") {
      if (options_.release_key_hex.empty()) return Answer(1, a[3] + ": code object is not signed at all");
      return Answer(0, "designated => " + std::string(kRequirementPrefix) + options_.release_key_hex + "\n");
    }
    // Five words carry no requirement, six hold it at a[4]; the bundle is the last word in both.
    if ((a.size() == 5 || a.size() == 6) && a[0] == kCodesignPath && a[1] == "--verify" && a[2] == "--deep" &&
        a[3] == "--strict") {
      std::string required;
      if (a.size() == 6) {
        const std::string prefix = std::string("-R=") + kRequirementPrefix;
        if (!base::HasPrefix(a[4], prefix)) return Answer(1, a[5] + ": invalid requirement");
        required = a[4].substr(prefix.size());
        // An empty requirement means any valid signer below, so the length test also stops a bare
        // "-R=ed25519 key " from lifting the restriction.
        if (required.size() != 64) return Answer(1, a[5] + ": invalid requirement");
      }
      auto signer = VerifyBundleSignature(a.back(), required);
      if (!signer.ok()) return Answer(1, signer.error().message());
      return Answer(0, a.back() + ": valid on disk\n" + a.back() + ": satisfies its Designated Requirement\n");
    }
    return sys::RunFallback(fallback_, cmd);
  }

 private:
  sys::CommandOutput Attach(const std::string& mountPoint, const std::string& package) {
    if (options_.as_root) {
      return sys::RunFallback(
          fallback_, sys::Command{{options_.mount, "-t", "squashfs", "-o", "ro,loop,nodev,nosuid", package, mountPoint},
                                  {},
                                  std::chrono::seconds(60)});
    }
    // -f allows unpacking into the mount point folder, which already exists. Unpacking writes out
    // the whole image, hence minutes rather than the mount's 60 seconds.
    return sys::RunFallback(
        fallback_, sys::Command{{options_.unsquashfs, "-no-xattrs", "-no-progress", "-f", "-d", mountPoint, package},
                                {},
                                std::chrono::minutes(5)});
  }

  sys::CommandOutput Detach(const std::string& mountPoint) {
    // An unpacked image leaves a plain folder, so detaching succeeds without running anything and
    // leaves the folder in place.
    if (!IsMountPoint(mountPoint)) return Answer(0, "");
    return sys::RunFallback(fallback_, sys::Command{{options_.umount, mountPoint}, {}, std::chrono::seconds(60)});
  }

  std::shared_ptr<sys::CommandRunner> fallback_;
  UpdateToolOptions options_;
};

}  // namespace

// nullopt tells the caller to start up normally, while a number is the exit status to end with.
// Only a flag in first place counts; after that, a wrong argument count yields 1, not nullopt.
std::optional<int> RunVerifyBundleCommand(const std::vector<std::string>& args, const std::string& release_key_hex) {
  if (args.empty() || args[0] != kVerifyBundleFlag) return std::nullopt;
  if (args.size() != 2 || args[1].empty()) {
    std::fprintf(stderr, "usage: %s BUNDLE\n", kVerifyBundleFlag);
    return 1;
  }
  auto signer = VerifyBundleSignature(args[1], release_key_hex);
  if (!signer.ok()) {
    std::fprintf(stderr, "%s\n", signer.error().message().c_str());
    return 1;
  }
  std::printf("%s: valid on disk\n", args[1].c_str());
  return 0;
}

std::shared_ptr<sys::CommandRunner> NewUpdateToolRunner(std::shared_ptr<sys::CommandRunner> fallback,
                                                        UpdateToolOptions options) {
  return std::make_shared<UpdateToolRunner>(std::move(fallback), std::move(options));
}

// The lambda owns copies of both arguments, so it can outlive this call. Only the two-word open
// line is rewritten; "open -n X" has three words and passes unchanged.
Starter NewUpdateStarter(Starter fallback, UpdateToolOptions options) {
  return [fallback = std::move(fallback), options = std::move(options)](const std::vector<std::string>& argv) {
    if (argv.size() == 2 && argv[0] == kOpenPath) return fallback({options.xdg_open, argv[1]});
    return fallback(argv);
  };
}

}  // namespace tavren::desktop
