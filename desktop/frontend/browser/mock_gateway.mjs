// A small stand-in for the control server's web API on loopback: product info, auth config with branding,
// the PKCE login page (redirects to tavren://auth-callback), the code exchange (S256 check, a code is used
// once), logout, the user and client profiles and the granted private resources.
import http from 'node:http';
import crypto from 'node:crypto';

export function startMockGateway(overrides = {}) {
  const state = {
    codes: new Map(), // code -> { challenge, used }
    tokens: new Set(),
    requests: [],
    branding: {
      title: 'Acme 安全专网',
      logo: '',
      branding: { client: { network_name: 'Acme 研发专网', notice_text: '请使用 <b>企业账号</b> 登录', support_contact: 'it@acme.test', support_url: 'https://support.acme.test/help' } },
    },
    profile: { virtualIp: '100.90.0.8', allowedIps: ['10.20.0.0/16', '192.168.50.0/24'], dns: ['10.20.0.53'], matchDomains: ['corp.acme.test', 'svc.acme.test'], approvalStatus: 'approved' },
    apps: [
      { id: 'a1', name: 'GitLab', alias: 'git.corp.acme.test', destination: '10.20.1.10/32', aliasAddress: '100.90.1.10/32', destinationPort: '443', mode: 'direct' },
      { id: 'a2', name: '<img src=x onerror=alert(1)>', alias: '', destination: '10.20.2.0/24', aliasAddress: '', tcpPortRange: '22-2222', mode: 'proxy' },
      { id: 'a3', name: '', alias: 'db.corp', destination: '10.20.3.4/32', aliasAddress: '', destinationPort: '', mode: 'proxy' },
    ],
    user: { id: 'u1', username: 'alice', fullname: 'Alice 王', email: 'alice@acme.test', providerId: 'p1' },
    ...overrides,
  };
  const json = (res, status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const authed = (req) => {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    return m && state.tokens.has(m[1]);
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; if (body.length > 1e6) req.destroy(); });
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      state.requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body });
      const route = req.method + ' ' + url.pathname;
      switch (route) {
        case 'GET /api/product-info/detail':
          return json(res, 200, { data: { productName: 'Tavren', companyName: 'Tavren Networks', officialWebsite: 'https://tavren.test' } });
        case 'GET /api/auth/config':
          return json(res, 200, { data: state.branding });
        case 'GET /login': {
          const challenge = url.searchParams.get('code_challenge') || '';
          const ok = url.searchParams.get('code_challenge_method') === 'S256' && /^[A-Za-z0-9_-]{43}$/.test(challenge) &&
            url.searchParams.get('redirect_uri') === 'tavren://auth-callback' && url.searchParams.get('state');
          if (!ok) return json(res, 400, { message: 'bad login request' });
          const code = crypto.randomBytes(12).toString('hex');
          state.codes.set(code, { challenge, used: false });
          res.writeHead(302, { location: `tavren://auth-callback?code=${code}&state=${encodeURIComponent(url.searchParams.get('state'))}` });
          return res.end();
        }
        case 'POST /api/auth/client/exchange-token': {
          let b = {};
          try { b = JSON.parse(body); } catch { /* empty */ }
          const entry = state.codes.get(b.code);
          if (!entry) return json(res, 400, { message: '授权码无效或已过期' });
          if (entry.used) return json(res, 409, { message: '授权码正在处理中，请勿重复请求' });
          entry.used = true;
          const digest = crypto.createHash('sha256').update(String(b.codeVerifier || '')).digest('base64url');
          if (digest !== entry.challenge) return json(res, 400, { message: 'PKCE 校验失败' });
          const token = 'tok-' + crypto.randomBytes(16).toString('hex');
          state.tokens.add(token);
          return json(res, 200, { data: { token, userInfo: state.user, expires_in: 3600 } });
        }
        case 'POST /api/auth/logout':
          return json(res, 200, { data: {} });
        case 'GET /api/user/profile':
          if (!authed(req)) return json(res, 401, { message: 'unauthorized' });
          return json(res, 200, { data: state.user });
        case 'GET /api/client/profile':
          if (!authed(req)) return json(res, 401, { message: 'unauthorized' });
          return json(res, 200, { data: state.profile });
        case 'GET /api/app/my-apps':
          if (!authed(req)) return json(res, 401, { message: 'unauthorized' });
          return json(res, 200, { data: { privateResources: state.apps } });
        default:
          return json(res, 404, { message: 'not found' });
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, state, url: `http://127.0.0.1:${server.address().port}` }));
  });
}
