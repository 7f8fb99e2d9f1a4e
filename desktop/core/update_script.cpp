#include "desktop/core/update_script.h"

namespace tavren::desktop {

// The argument checks shared by both scripts (kept textually equal on purpose: each script must stand
// alone, it runs after the application has ended).
#define TAVREN_UPDATE_SCRIPT_HEAD                                               \
  "#!/bin/sh\n"                                                                 \
  "set -eu\n"                                                                   \
  "[ \"$#\" -eq 6 ] || exit 2\n"                                                \
  "PID=\"$1\"; SRC=\"$2\"; DST=\"$3\"; MNT=\"$4\"; PKG=\"$5\"; SIGNED=\"$6\"\n" \
  "STAGE=\"$DST.new\"\n"                                                        \
  "case \"$PID\" in ''|*[!0-9]*) exit 2 ;; esac\n"                              \
  "case \"$SIGNED\" in 0|1) ;; *) exit 2 ;; esac\n"                             \
  "case \"$DST\" in /*.app) ;; *) exit 2 ;; esac\n"                             \
  "case \"$MNT\" in /*/tavren-dmg-mount-*) ;; *) exit 2 ;; esac\n"              \
  "case \"$SRC\" in \"$MNT\"/*.app) ;; *) exit 2 ;; esac\n"                     \
  "case \"$PKG\" in /*/tavren-updates/*) ;; *) exit 2 ;; esac\n"

const char kMacUpdateScript[] = TAVREN_UPDATE_SCRIPT_HEAD
    "cleanup() {\n"
    "  /usr/bin/hdiutil detach \"$MNT\" -force >/dev/null 2>&1 || true\n"
    "  rm -rf \"$MNT\" >/dev/null 2>&1 || true\n"
    "  rm -f \"$PKG\" \"$0\" >/dev/null 2>&1 || true\n"
    "}\n"
    "trap cleanup EXIT\n"
    "i=0\n"
    "while kill -0 \"$PID\" 2>/dev/null && [ \"$i\" -lt 50 ]; do sleep 0.2; i=$((i+1)); done\n"
    "PARENT=$(dirname \"$DST\")\n"
    "if [ -w \"$PARENT\" ] && { [ ! -e \"$DST\" ] || [ -w \"$DST\" ]; }; then\n"
    "  rm -rf \"$STAGE\"\n"
    "  if /usr/bin/ditto --norsrc \"$SRC\" \"$STAGE\" &&\n"
    "     { [ \"$SIGNED\" != \"1\" ] || /usr/bin/codesign --verify --deep --strict \"$STAGE\"; }; then\n"
    "    [ \"$SIGNED\" != \"1\" ] || /usr/bin/xattr -rd com.apple.quarantine \"$STAGE\" >/dev/null 2>&1 || true\n"
    "  else\n"
    "    rm -rf \"$STAGE\"\n"
    "    exit 1\n"
    "  fi\n"
    "  rm -rf \"$DST\"\n"
    "  mv \"$STAGE\" \"$DST\"\n"
    "else\n"
    "  sed -n '/^on run argv$/,/^end run$/p' \"$0\" | /usr/bin/osascript - \"$STAGE\" \"$SRC\" \"$DST\" \"$SIGNED\"\n"
    "fi\n"
    "/usr/bin/open -n \"$DST\" >/dev/null 2>&1 || true\n"
    "exit 0\n"
    "on run argv\n"
    "  set stagePath to quoted form of (item 1 of argv)\n"
    "  set srcPath to quoted form of (item 2 of argv)\n"
    "  set dstPath to quoted form of (item 3 of argv)\n"
    "  set cmd to \"/usr/bin/ditto --norsrc \" & srcPath & \" \" & stagePath\n"
    "  if (item 4 of argv) is \"1\" then\n"
    "    set cmd to cmd & \" && /usr/bin/codesign --verify --deep --strict \" & stagePath\n"
    "    set cmd to cmd & \" && { /usr/bin/xattr -rd com.apple.quarantine \" & stagePath & \" || true; }\"\n"
    "  end if\n"
    "  set cmd to cmd & \" && /usr/sbin/chown -R root:wheel \" & stagePath\n"
    "  set cmd to \"rm -rf \" & stagePath & \" && { \" & cmd & \" || { rm -rf \" & stagePath & \"; false; }; }\"\n"
    "  set cmd to cmd & \" && rm -rf \" & dstPath & \" && mv \" & stagePath & \" \" & dstPath\n"
    "  do shell script cmd with administrator privileges\n"
    "end run\n";

// The steps that replace the bundle run as administrator when the target needs it; they then copy as
// root, so every installed file belongs to root rather than to the desktop user who unpacked the
// image. A signed update is verified on the staged copy itself, by the installed application's own
// verifier (the unpacked image belongs to the desktop user and may change after the application
// checked it). A copy that fails any step is removed; the old bundle then stays.
const char kLinuxUpdateScript[] = TAVREN_UPDATE_SCRIPT_HEAD
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH\n"
    "cleanup() {\n"
    "  if [ -d \"$MNT\" ] && mountpoint -q \"$MNT\"; then umount \"$MNT\" >/dev/null 2>&1 || true; fi\n"
    "  if ! mountpoint -q \"$MNT\" 2>/dev/null; then rm -rf \"$MNT\" >/dev/null 2>&1 || true; fi\n"
    "  rm -f \"$PKG\" \"$0\" >/dev/null 2>&1 || true\n"
    "}\n"
    "trap cleanup EXIT\n"
    "i=0\n"
    "while kill -0 \"$PID\" 2>/dev/null && [ \"$i\" -lt 50 ]; do sleep 0.2; i=$((i+1)); done\n"
    "STEPS='rm -rf \"$1\" || exit 1\n"
    "if cp -RP --preserve=mode,timestamps \"$2\" \"$1\" &&\n"
    "   { [ \"$4\" != 1 ] || \"$5\" --verify-bundle \"$1\"; }; then\n"
    "  rm -rf \"$3\" && mv \"$1\" \"$3\"\n"
    "else\n"
    "  rm -rf \"$1\"; exit 1\n"
    "fi'\n"
    "VERIFY=\"$DST/Contents/MacOS/Tavren\"\n"
    "PARENT=$(dirname \"$DST\")\n"
    "if [ -w \"$PARENT\" ] && { [ ! -e \"$DST\" ] || [ -w \"$DST\" ]; }; then\n"
    "  /bin/sh -c \"$STEPS\" tavren-update \"$STAGE\" \"$SRC\" \"$DST\" \"$SIGNED\" \"$VERIFY\"\n"
    "else\n"
    "  pkexec /bin/sh -c \"$STEPS\" tavren-update \"$STAGE\" \"$SRC\" \"$DST\" \"$SIGNED\" \"$VERIFY\"\n"
    "fi\n"
    "setsid \"$DST/Contents/MacOS/Tavren\" </dev/null >/dev/null 2>&1 &\n"
    "exit 0\n";

#undef TAVREN_UPDATE_SCRIPT_HEAD

const char* UpdateScriptText() {
#ifdef __APPLE__
  return kMacUpdateScript;
#else
  return kLinuxUpdateScript;
#endif
}

}  // namespace tavren::desktop
