// The page-side runtime of Tavren: the only native surface the web interface uses.
//
//   window.tavrenNative.call(method, ...args) -> Promise of the method's result; rejects with an
//     Error whose message is the native error text unchanged. Calls made before the channel is
//     ready wait in a bounded queue.
//   window.tavrenNative.on(event, handler) -> unsubscribe function; the handler gets the event's
//     JSON value (undefined for an event without one).
//
// Injected by the shell before any page script, right after Qt's qwebchannel.js. It talks to the
// native object "app": invoke(id, method, argsJson) answered by callDone(id, {"ok"}|{"error"}), and
// nativeEvent(name, payloadJson).
(function () {
  'use strict';
  if (window.tavrenNative) return;

  var MAX_QUEUED = 256;        // calls waiting for the channel
  var CONNECT_TRIES = 200;     // 10 s of 50 ms waits for the transport to appear
  var app = null;
  var queue = [];
  var pending = new Map();     // id -> {resolve, reject}
  var listeners = new Map();   // event name -> Set of handlers
  var nextId = 1;

  function settle(id, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var answer;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      p.reject(new Error('invalid answer from the application'));
      return;
    }
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) {
      p.reject(new Error(String(answer.error)));
    } else {
      p.resolve(answer ? answer.ok : undefined);
    }
  }

  function dispatch(name, text) {
    var set = listeners.get(name);
    if (!set || set.size === 0) return;
    var value;
    if (text !== '' && text !== undefined && text !== null) {
      try {
        value = JSON.parse(text);
      } catch (e) {
        return;
      }
    }
    Array.from(set).forEach(function (handler) {
      try {
        handler(value);
      } catch (e) {
        console.error('tavrenNative: handler of ' + name + ' failed:', e);
      }
    });
  }

  function send(c) {
    app.invoke(c.id, c.method, c.args);
  }

  function connect(triesLeft) {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport || typeof window.QWebChannel !== 'function') {
      if (triesLeft > 0) {
        setTimeout(function () { connect(triesLeft - 1); }, 50);
      } else {
        queue.splice(0).forEach(function (c) {
          var p = pending.get(c.id);
          pending.delete(c.id);
          if (p) p.reject(new Error('native bridge unavailable'));
        });
      }
      return;
    }
    new window.QWebChannel(transport, function (channel) {
      app = channel.objects.app;
      app.callDone.connect(settle);
      app.nativeEvent.connect(dispatch);
      queue.splice(0).forEach(send);
    });
  }

  var native = {
    call: function (method) {
      var args = Array.prototype.slice.call(arguments, 1);
      return new Promise(function (resolve, reject) {
        if (typeof method !== 'string' || method === '') {
          reject(new Error('method name required'));
          return;
        }
        var argsJson;
        try {
          argsJson = JSON.stringify(args.map(function (a) { return a === undefined ? null : a; }));
        } catch (e) {
          reject(e);
          return;
        }
        var c = { id: nextId++, method: method, args: argsJson };
        if (app) {
          pending.set(c.id, { resolve: resolve, reject: reject });
          send(c);
        } else if (queue.length < MAX_QUEUED) {
          pending.set(c.id, { resolve: resolve, reject: reject });
          queue.push(c);
        } else {
          reject(new Error('too many calls before the native bridge is ready'));
        }
      });
    },
    on: function (event, handler) {
      if (typeof handler !== 'function') return function () {};
      var set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(handler);
      return function () { set.delete(handler); };
    }
  };
  Object.defineProperty(window, 'tavrenNative', { value: Object.freeze(native), writable: false, configurable: false });
  connect(CONNECT_TRIES);
})();
