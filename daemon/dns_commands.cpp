#include "daemon/dns_commands.h"

#include "daemon/internal/logger/logger.h"
#include "daemon/service_unix.h"
#include "platform/base/format.h"
#include "platform/flag/flag.h"

namespace tavren::daemon {

Result<WatchdogArgs> parseWatchdogArgs(const std::vector<std::string>& args,
                                       std::function<void(std::string_view)> err_out) {
  WatchdogArgs w;
  flag::FlagSet fs("watchdog");
  if (err_out) fs.SetOutput(std::move(err_out));
  fs.Int(&w.parent_pid, "parent-pid", 0, "被监控的主客户端进程 PID");
  fs.String(&w.socket, "socket", "", "客户端 API Unix Socket 路径（可选）");
  fs.String(&w.interface_name, "interface", "", "WireGuard 网卡名称（用于清理）");
  fs.Duration(&w.interval, "interval", std::chrono::seconds(5), "存活检查间隔");
  fs.Int(&w.threshold, "threshold", 3, "触发 DNS 重置的连续失败次数");
  if (Error err = fs.Parse(args)) return err;
  if (w.parent_pid <= 0) return Error::New("--parent-pid 必须指定且大于 0", ErrorKind::kInvalid);
  return w;
}

Result<std::string> parseResetDNSArgs(const std::vector<std::string>& args,
                                      std::function<void(std::string_view)> err_out) {
  std::string iface;
  flag::FlagSet fs("reset-dns");
  if (err_out) fs.SetOutput(std::move(err_out));
  fs.String(&iface, "interface", "tavren0", "WireGuard 网卡名称");
  if (Error err = fs.Parse(args)) return err;
  return iface;
}

namespace {

// The hand-over points to the DNS override package, which is not part of this build yet.
Error RunWatchdog(const async::Context& ctx, const WatchdogArgs& w) {
  (void)ctx;
  (void)w;
  return base::KindErrorf(ErrorKind::kUnavailable, "the DNS watchdog is not available in this build");
}

Error ForceResetDNS(const std::string& interface_name) {
  (void)interface_name;
  return base::KindErrorf(ErrorKind::kUnavailable, "DNS reset is not available in this build");
}

}  // namespace

Error runDNSWatchdogCommand(const async::Context& ctx, const std::vector<std::string>& args) {
  auto w = parseWatchdogArgs(args);
  if (!w.ok()) return w.error();
  logger::Init();
  return RunWatchdog(ctx, *w);
}

Error runResetDNSCommand(const std::vector<std::string>& args) {
  auto iface = parseResetDNSArgs(args);
  if (!iface.ok()) return iface.error();
  logger::Init();
  if (Error err = ForceResetDNS(*iface)) return err;
  PrintStdout("DNS reset complete\n");
  return {};
}

}  // namespace tavren::daemon
