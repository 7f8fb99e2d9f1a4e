// The checks and names of the self-update that need no network and no state: the download address
// and hash the page hands over, the package's file name, the download folder, path cleaning, the
// hash of a file on disk, the application bundle the program runs from, and the progress value sent
// to the page. All functions are pure or touch only the paths they are given; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace tavren::desktop {

// Size of one read of the download (the one buffer the transfer uses).
inline constexpr size_t kUpdatePieceSize = 32 * 1024;

// Exactly 64 characters of 0-9, a-f, A-F.
bool IsSha256Hex(std::string_view s);

// The trimmed URL when it may be downloaded: it parses, its scheme is "https" (a plain "http"
// download lets anyone on the path replace the package together with its hash, which arrives in the
// same document) and it has a host. Errors carry the user's text ("下载地址为空", "非法的更新包下载地址").
Result<std::string> CheckUpdateUrl(std::string_view url);

// The package's file name: the last non-empty segment of the URL's path; "tavren-update" when the
// URL does not parse or the name is empty, ".", "..", or holds "/" or "\".
std::string UpdatePackageName(std::string_view url);

// Lexical cleaning: repeated separators folded, "." dropped, ".." resolved against what precedes it
// (above the root stays at the root), no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// $TMPDIR (else "/tmp") joined with "tavren-updates". tmpdir is the environment's value ("" = unset).
std::string resolveUpdateDownloadDir(std::string_view tmpdir);
// The system's temporary folder: $TMPDIR, else "/tmp".
std::string SystemTempDir(std::string_view tmpdir);

// SHA-256 of a regular file (a symbolic link is not followed and is refused: "非普通文件: %s"), as
// 64 lower-case hexadecimal characters.
Result<std::string> computeRegularFileSHA256(const std::string& path);

// The ".app" folder that holds the executable: the path made absolute against cwd (a leading "./"
// dropped), links resolved when possible, cleaned, then the nearest folder upwards (the path itself
// included) whose lower-cased name ends in ".app"; "" when there is none or exe is empty.
std::string currentMacAppBundlePath(const std::string& exe, const std::string& cwd);

// One value of "event:update-progress".
struct UpdateProgress {
  std::string status;  // "downloading", "verifying", "ready", "cancelled", "error"
  int percent = 0;
  int64_t downloadedBytes = 0;
  int64_t totalBytes = 0;
  std::string message;
  std::string filePath;
  nlohmann::json ToJson() const;
};

// The percent the page shows: 0 without an announced length, else min(downloaded*100/total, 100).
int UpdatePercent(int64_t downloaded, int64_t total);

}  // namespace tavren::desktop
