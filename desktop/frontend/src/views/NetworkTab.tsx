// Network settings and the live routing picture. Every switch and input writes the settings at once; they
// take effect at the next connect, whose options are read from the settings.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button, Input, InputNumber, Slider, Spin, Switch, Tag, Tooltip } from 'antd';
import { ReloadOutlined } from '@ant-design/icons';
import { getBridge } from '../bridge/tavren_api';
import { useConfigStore } from '../stores/config_store';
import { prepareNetworkConfig } from '../stores/network_profile';
import { useTunnelStore } from '../stores/tunnel_store';
import { SettingRow } from '../ui/SettingRow';
import { C } from '../ui/theme';
import {
  REPORT_CALL_ERROR, REPORT_SHAPE_ERROR, RoutingReport, acceptReport, dnsInputValid, routeView, shownDomains,
} from './routing_view';

const SWITCHES = [
  {
    key: 'splitTunnel', title: '智能分流模式',
    on: '已开启分流：仅企业受控私网与内网域名走专网加密隧道，普通公网直连物理链路，保证外网高速秒开。',
    off: '已关闭分流：开启全局代理模式，所有外网访问流量强制通过安全网关代理转发。',
  },
  {
    key: 'bypassLan', title: '允许访问本地局域网设备',
    on: '已开启旁路：连接专网期间依然可以直接访问家庭或工位 Wi-Fi 局域网内的打印机、NAS 及本地网络设备。',
    off: '已关闭旁路：严格隔离本地网络，阻止所有局域网侧流量，满足高安全等级敏感环境防护要求。',
  },
  {
    key: 'forceRelay', title: '强制中继传输模式',
    on: '已开启中继：跳过 P2P NAT 打洞直连，强制所有专网流量通过公网安全 Relay 节点转发，穿透严格对称防火墙。',
    off: '已关闭中继：启用智能直连策略，优先在节点间建立端到端低延迟直连，打洞失败时自动无缝回退至中继。',
  },
] as const;

const DNS_PLACEHOLDER = '例如 223.5.5.5 或 2400:3200::1';

function Card({ title, extra, children }: { title: string; extra?: React.ReactNode; children: React.ReactNode }) {
  return (
    <div className="m3-card" style={{ padding: '14px 20px', marginTop: 14 }} data-testid={'card-' + title}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <span style={{ fontSize: 15, fontWeight: 600 }}>{title}</span>
        <span style={{ marginLeft: 'auto', display: 'flex', gap: 6, alignItems: 'center' }}>{extra}</span>
      </div>
      {children}
    </div>
  );
}

export function NetworkTab() {
  const config = useConfigStore((s) => s.config);
  const update = useConfigStore((s) => s.updateConfig);
  const connected = useTunnelStore((s) => s.connected);
  const daemonOnline = useTunnelStore((s) => s.daemonOnline);
  const allowedIps = useTunnelStore((s) => s.allowedIps);
  const matchDomains = useTunnelStore((s) => s.matchDomains);
  const [report, setReport] = useState<RoutingReport | null>(null);
  const [reportError, setReportError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const seq = useRef(0);

  const prepare = useCallback(() => {
    prepareNetworkConfig().catch(() => undefined);
  }, []);

  const loadReport = useCallback(async () => {
    const bridge = getBridge();
    if (!bridge) return;
    const mine = ++seq.current;
    setLoading(true);
    try {
      const answer = await bridge.getRoutingRules();
      if (mine !== seq.current) return;
      const accepted = acceptReport(answer);
      setReport(accepted);
      setReportError(accepted ? null : REPORT_SHAPE_ERROR);
    } catch {
      if (mine !== seq.current) return;
      setReportError(REPORT_CALL_ERROR);
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }, []);

  useEffect(prepare, [prepare]);

  useEffect(() => {
    if (!connected) {
      seq.current++;
      setReport(null);
      setReportError(null);
      setLoading(false);
      return;
    }
    if (daemonOnline) void loadReport();
  }, [connected, daemonOnline, config.splitTunnel, config.bypassLan, loadReport]);

  const view = routeView(report, allowedIps, config.splitTunnel);
  const domains = shownDomains(report, matchDomains);
  const primaryBad = !dnsInputValid(config.primaryDns);
  const secondaryBad = !dnsInputValid(config.secondaryDns);

  const routeContent = () => {
    if (loading && !report) {
      return <div style={{ color: C.textSecondary }}><Spin size="small" /> 正在读取内核路由表...</div>;
    }
    if (reportError) {
      return <div style={{ background: C.warningBg, border: `1px solid ${C.warningBorder}`, color: C.warning, padding: '8px 12px', borderRadius: 10 }}>{reportError}</div>;
    }
    if (connected && view.fullMode) return <Tag color="orange">0.0.0.0/0 (全局默认代理)</Tag>;
    if (connected && view.ranges.length) {
      return (
        <>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
            {view.ranges.map((r) => <Tag color="blue" key={r}>{r}</Tag>)}
          </div>
          {view.hostRoutes.length > 0 && (
            <>
              <div style={{ fontSize: 12, color: C.textSecondary, margin: '10px 0 6px' }}>活跃节点与资产单机路由:</div>
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4 }}>
                {view.hostRoutes.map((r) => <Tag key={r} style={{ fontSize: 11, color: C.textSecondary }}>{r}</Tag>)}
              </div>
            </>
          )}
        </>
      );
    }
    if (connected) return <div style={{ color: C.textSecondary }}>内核未注入受控网段路由（所有流量直连）</div>;
    if (view.ranges.length) {
      return (
        <>
          <div style={{ fontSize: 12, color: C.textSecondary, marginBottom: 6 }}>预设受控网段策略 (建立连接时由服务端自动装载):</div>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>{view.ranges.map((r) => <Tag key={r}>{r}</Tag>)}</div>
        </>
      );
    }
    return (
      <div style={{ color: C.textSecondary }}>
        {config.splitTunnel
          ? '当前预设为智能分流模式，建立安全连接时由网关策略动态下发受控私网路由'
          : '当前预设为全局代理模式，建立安全连接时将注入全局默认路由 (0.0.0.0/0)'}
      </div>
    );
  };

  const domainContent = () => {
    if (loading && !report) return <div style={{ color: C.textSecondary }}>正在读取分流域名配置...</div>;
    if (reportError) return <div style={{ color: C.warning }}>私有分流域名策略暂不可用（详见上方路由状态）</div>;
    if (domains.length) {
      return <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>{domains.map((d) => <Tag color="green" key={d}>{'*.' + d}</Tag>)}</div>;
    }
    return <div style={{ color: C.textSecondary }}>未配置私有分流域名（仅按受控网段智能分流）</div>;
  };

  return (
    <div style={{ maxWidth: 680 }}>
      <div style={{ fontSize: 13, color: C.textSecondary }}>统一配置安全网络传输模式、ZTNA 流量分流策略、DNS 接管规则与底层网卡参数。</div>

      <Card title="网络传输与分流策略" extra={config.splitTunnel ? <Tag color="green">智能分流</Tag> : <Tag color="orange">全局代理</Tag>}>
        {SWITCHES.map((s) => (
          <SettingRow key={s.key} title={s.title} desc={config[s.key] ? s.on : s.off}>
            <Switch data-testid={'switch-' + s.key} checked={config[s.key]} onChange={(on) => update({ [s.key]: on })} />
          </SettingRow>
        ))}
      </Card>

      <Card
        title="走安全隧道的受控网段"
        extra={
          <>
            {connected && report && (view.fullMode ? <Tag color="orange">全局拦截</Tag> : <Tag color="blue">按网段分流</Tag>)}
            <Tooltip title="刷新实时路由">
              <Button size="small" shape="circle" icon={<ReloadOutlined />} disabled={loading || !daemonOnline}
                onClick={() => { if (connected) void loadReport(); prepare(); }} />
            </Tooltip>
          </>
        }
      >
        <div style={{ fontSize: 12, color: C.textSecondary, margin: '6px 0 10px' }}>
          {connected
            ? '内核 WireGuard 网卡当前实际接管并定向加密转发的 IPv4 目标路由网段：'
            : '隧道未连接。连接建立后，将在此展示内核 WireGuard 驱动实际注入生效的路由网段：'}
        </div>
        <div data-testid="route-content">{routeContent()}</div>
      </Card>

      <Card
        title="专网私有分流域名"
        extra={
          <>
            {domains.length ? <Tag color="green">策略动态下发</Tag> : <Tag>未配置</Tag>}
            <Tooltip title="刷新分流域名策略">
              <Button size="small" shape="circle" icon={<ReloadOutlined />} onClick={prepare} />
            </Tooltip>
          </>
        }
      >
        <div style={{ fontSize: 12, color: C.textSecondary, margin: '6px 0 10px' }}>
          {domains.length
            ? '命中以下后缀域名的 DNS 解析请求将由企业内部专网安全网关优先响应，公网域名由本地 DNS 正常解析：'
            : '当前未配置私有分流域名，客户端依据受控网段 IP 策略进行智能分流：'}
        </div>
        <div data-testid="domain-content">{domainContent()}</div>
        <div style={{ fontSize: 11, color: C.textMuted, marginTop: 10 }}>
          分流策略由企业控制面服务端集中定义并动态下发。客户端在建立连接时自动热加载，无需手动维护路由表。
        </div>
      </Card>

      <div className="m3-card" style={{ padding: '4px 20px', marginTop: 14 }}>
        <SettingRow title="覆盖系统全局 DNS (DNS Override)" desc="接管并优先通过 Tavren 安全 DNS 解析网络域名，防止内部专网域名泄漏">
          <Switch data-testid="switch-overrideDNS" checked={config.overrideDNS} onChange={(on) => update({ overrideDNS: on })} />
        </SettingRow>
        <div style={{ borderTop: `1px solid ${C.borderLight}` }} />
        <SettingRow title="启用内网域名隧道解析 (DNS Tunnel)" desc="将内部私有域名后缀自动路由进安全专网隧道解析">
          <Switch data-testid="switch-tunnelDNS" checked={config.tunnelDNS} onChange={(on) => update({ tunnelDNS: on })} />
        </SettingRow>
      </div>

      <Card title="自定义上游 DNS 服务器">
        <div style={{ display: 'flex', gap: 12, marginTop: 10 }}>
          <label style={{ flex: 1, fontSize: 12, color: C.textSecondary }}>
            首选 DNS (Primary)
            <Input data-testid="input-primaryDns" status={primaryBad ? 'error' : undefined} value={config.primaryDns} placeholder={DNS_PLACEHOLDER}
              onChange={(e) => update({ primaryDns: e.target.value })} style={{ marginTop: 4 }} />
          </label>
          <label style={{ flex: 1, fontSize: 12, color: C.textSecondary }}>
            备用 DNS (Secondary)
            <Input data-testid="input-secondaryDns" status={secondaryBad ? 'error' : undefined} value={config.secondaryDns} placeholder={DNS_PLACEHOLDER}
              onChange={(e) => update({ secondaryDns: e.target.value })} style={{ marginTop: 4 }} />
          </label>
        </div>
      </Card>

      <Card title="最大传输单元 (MTU)" extra={<a onClick={() => useConfigStore.getState().resetMtu()}>恢复推荐 (1420)</a>}>
        <div style={{ fontSize: 12, color: C.textSecondary, margin: '6px 0 8px' }}>
          调节安全专网隧道协议的 MTU 阈值（范围：1280 ~ 1500）。若网络出现高延迟或丢包，建议调小至 1280。
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 16 }}>
          <Slider style={{ flex: 1 }} min={1280} max={1500} value={config.mtu} onChange={(v) => update({ mtu: v as number })} />
          <InputNumber data-testid="input-mtu" min={1280} max={1500} value={config.mtu}
            onChange={(v) => { if (typeof v === 'number' && v >= 1280 && v <= 1500) update({ mtu: Math.round(v) }); }} />
        </div>
      </Card>
    </div>
  );
}
