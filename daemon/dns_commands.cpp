/*
 * Turns each sub-command's argument list into typed values and hands them to the DNS override
 * package. Both run functions parse first and return a parse error before logging is set up or any
 * DNS work starts, so bad flags change nothing on the system. They pass the parsers no sink, which
 * leaves usage text on the flag set's default output.
 */
#include "daemon/dns_commands.h"

#include "daemon/internal/dns/override/manager.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/tunnel/defaults.h"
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
  // The flag's default of 0 also marks it as left out, so an empty list, 0 and -3 all end in this
  // error.
  if (w.parent_pid <= 0) return Error::New("--parent-pid 必须指定且大于 0", ErrorKind::kInvalid);
  return w;
}

Result<std::string> parseResetDNSArgs(const std::vector<std::string>& args,
                                      std::function<void(std::string_view)> err_out) {
  std::string iface;
  flag::FlagSet fs("reset-dns");
  if (err_out) fs.SetOutput(std::move(err_out));
  // An empty argument list is valid here and yields this default name.
  fs.String(&iface, "interface", std::string(tunnel::kDefaultInterfaceName), "WireGuard 网卡名称");
  if (Error err = fs.Parse(args)) return err;
  return iface;
}

Error runDNSWatchdogCommand(const async::Context& ctx, const std::vector<std::string>& args,
                            dns::override::WatchdogDeps deps) {
  auto w = parseWatchdogArgs(args);
  if (!w.ok()) return w.error();
  logger::Init();
  return dns::override::RunWatchdog(ctx, w->parent_pid, w->socket, w->interface_name, w->interval, w->threshold,
                                    std::move(deps));
}

Error runResetDNSCommand(const std::vector<std::string>& args, const dns::platform::Env& env) {
  auto iface = parseResetDNSArgs(args);
  if (!iface.ok()) return iface.error();
  logger::Init();
  if (Error err = dns::override::ForceResetDNS(*iface, env)) return err;
  // Reached only after the reset succeeded, so a failed one never reports completion. A print hook
  // in env replaces standard output.
  if (env.print) {
    env.print("DNS reset complete\n");
  } else {
    PrintStdout("DNS reset complete\n");
  }
  return {};
}

}  // namespace tavren::daemon
