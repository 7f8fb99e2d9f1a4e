// The page-side runtime against a fake channel: queued calls before the channel is ready, answers
// and errors, events with and without a value, unsubscribing, and a missing bridge.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, 'tavren_runtime.js'), 'utf8');

function signal() {
  const handlers = [];
  return { connect: (h) => handlers.push(h), emit: (...a) => handlers.forEach((h) => h(...a)) };
}

// A window with a fake Qt transport; the channel is announced when `ready()` is called.
function makeWindow({ withTransport = true } = {}) {
  const app = { invoked: [], callDone: signal(), nativeEvent: signal(),
    invoke(id, method, args) { this.invoked.push({ id, method, args: JSON.parse(args) }); } };
  let announce = null;
  const win = { console, setTimeout: (...a) => setTimeout(...a), Map, Set, Promise, JSON, Array, Object, String, Error };
  win.window = win;
  if (withTransport) win.qt = { webChannelTransport: {} };
  win.QWebChannel = function (transport, cb) { announce = () => cb({ objects: { app } }); };
  vm.createContext(win);
  vm.runInContext(source, win);
  return { win, app, ready: () => announce() };
}

const tick = () => new Promise((r) => setImmediate(r));

test('calls wait for the channel, then resolve and reject with native messages', async () => {
  const { win, app, ready } = makeWindow();
  const a = win.tavrenNative.call('GetStatus');
  const b = win.tavrenNative.call('OpenExternal', 'ftp://x', undefined);
  assert.strictEqual(app.invoked.length, 0);
  ready();
  assert.deepStrictEqual(app.invoked.map((c) => [c.method, c.args]),
    [['GetStatus', []], ['OpenExternal', ['ftp://x', null]]]);
  app.callDone.emit(app.invoked[1].id, JSON.stringify({ error: '安全策略拒绝打开非受控协议: ftp' }));
  app.callDone.emit(app.invoked[0].id, JSON.stringify({ ok: { connected: true } }));
  assert.deepStrictEqual(await a, { connected: true });
  await assert.rejects(b, (e) => e instanceof Error && e.message === '安全策略拒绝打开非受控协议: ftp');
  // Once ready, calls go straight out; an unknown id or a broken answer changes nothing else.
  const c = win.tavrenNative.call('FocusWindow');
  assert.strictEqual(app.invoked.length, 3);
  app.callDone.emit(9999, '{"ok":1}');
  app.callDone.emit(app.invoked[2].id, 'not json');
  await assert.rejects(c, /invalid answer/);
  const d = win.tavrenNative.call('HideTrayWindow');
  app.callDone.emit(app.invoked[3].id, '{"ok":null}');
  assert.strictEqual(await d, null);
});

test('events reach subscribers until they unsubscribe', async () => {
  const { win, app, ready } = makeWindow();
  ready();
  const seen = [];
  const off = win.tavrenNative.on('event:auth-callback', (v) => seen.push(v));
  win.tavrenNative.on('event:trigger-quick-connect', (v) => seen.push(['quick', v]));
  win.tavrenNative.on('event:auth-callback', () => { throw new Error('a failing handler is isolated'); });
  app.nativeEvent.emit('event:auth-callback', '"tavren://auth-callback?code=1"');
  app.nativeEvent.emit('event:trigger-quick-connect', '');
  app.nativeEvent.emit('event:other', '{"x":1}');
  off();
  app.nativeEvent.emit('event:auth-callback', '"tavren://again"');
  assert.deepStrictEqual(seen, ['tavren://auth-callback?code=1', ['quick', undefined]]);
});

test('bad input is refused without a native call', async () => {
  const { win, app, ready } = makeWindow();
  ready();
  await assert.rejects(win.tavrenNative.call(''), /method name/);
  const cyclic = {}; cyclic.self = cyclic;
  await assert.rejects(win.tavrenNative.call('StartTunnel', cyclic));
  assert.strictEqual(app.invoked.length, 0);
  assert.throws(() => { win.tavrenNative = null; }, TypeError);  // the page cannot replace it
});

test('without a transport, queued calls fail after the wait', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { win } = makeWindow({ withTransport: false });
  const p = win.tavrenNative.call('GetStatus');
  for (let i = 0; i <= 201; i++) t.mock.timers.tick(50);
  await assert.rejects(p, /native bridge unavailable/);
});
