// Placeholder page shown until the web interface is built: the daemon status as the native side
// reports it, through the same runtime the web interface uses.
(function () {
  'use strict';
  var native = window.tavrenNative;
  function set(id, text, cls) {
    var el = document.getElementById(id);
    el.textContent = text;
    el.className = cls || '';
  }
  if (!native) {
    set('daemon', '未连接到本地应用', 'bad');
    return;
  }
  native.on('event:daemon-status-updated', function (e) {
    if (!e || !e.online) {
      set('daemon', '离线', 'bad');
      set('tunnel', '-');
      set('ip', '-');
      return;
    }
    var s = e.status || {};
    set('daemon', e.socketPath ? '在线 (' + e.socketPath + ')' : '在线', 'ok');
    set('tunnel', s.connected ? (s.registered ? '安全防护中' : '注册中') : '未连接', s.connected ? 'ok' : '');
    var ns = s.networkSettings || {};
    set('ip', (ns.ipv4_addresses && ns.ipv4_addresses[0]) || '-');
  });
  native.call('GetAutoLaunch').then(function (on) {
    set('autolaunch', on ? '已开启' : '未开启');
  }, function (err) {
    set('autolaunch', err.message, 'bad');
  });
})();
