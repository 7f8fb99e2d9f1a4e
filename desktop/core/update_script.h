// The installer script the self-update writes and starts with "/bin/sh SCRIPT PID SOURCE DEST MOUNT
// PACKAGE SIGNED": it waits for the application (PID) to end, replaces DEST with a copy of SOURCE (as
// administrator when DEST cannot be written), starts the new version and always cleans up the mount
// point, the package and itself. It checks its arguments before it touches anything: a numeric PID,
// an absolute DEST ending in ".app", a mount point named "tavren-dmg-mount-*", a package inside a
// "tavren-updates" folder, a flag of "0" or "1". A copy that fails its copy or its signature check is
// removed and the old bundle stays; an administrator's copy is owned by root.
#pragma once

namespace tavren::desktop {

// The macOS script (hdiutil, ditto, codesign, xattr, osascript, open).
extern const char kMacUpdateScript[];
// The same steps with the Linux tools: umount, cp, the installed application's own signature check
// ("DEST/Contents/MacOS/Tavren --verify-bundle STAGE", see update_tools_linux.h), pkexec, and the new
// executable Contents/MacOS/Tavren started in a new session.
extern const char kLinuxUpdateScript[];
// The script of this platform.
const char* UpdateScriptText();

}  // namespace tavren::desktop
