// What every page of the demo console shares: the bridge of ULVO Desk, base64, an activity list,
// and the control channel through which a tour or a test presses the page's own buttons and reads
// what the page showed.
'use strict';
var ulvo = (function () {
  var webview = window.chrome && window.chrome.webview;

  function post(obj) {
    if (webview) webview.postMessage(JSON.stringify(obj));
  }

  // Deliveries from the host are JSON texts; anything else is not for us.
  function onMessage(fn) {
    if (!webview) return;
    webview.addEventListener('message', function (e) {
      var m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m && typeof m === 'object') fn(m);
    });
  }

  function toBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 8192) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 8192)));
    }
    return btoa(parts.join(''));
  }

  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // Lets the page breathe between messages without the 4 ms clamp of nested timers.
  var pauses = [];
  var channel = new MessageChannel();
  channel.port1.onmessage = function () { var r = pauses.shift(); if (r) r(); };
  function pause() {
    return new Promise(function (resolve) { pauses.push(resolve); channel.port2.postMessage(0); });
  }

  function activity(text) {
    var list = document.getElementById('actividad');
    if (!list) return;
    var li = document.createElement('li');
    var t = new Date();
    li.textContent = t.toLocaleTimeString('es-ES') + '  ' + text;
    list.insertBefore(li, list.firstChild);
    while (list.children.length > 40) list.removeChild(list.lastChild);
  }

  // The control channel: orders {"hacer": name, ...} run handlers[name]; report() sends events.
  var socket = null;
  var unsent = [];
  function control(page, handlers) {
    var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
      '/demo/control?pagina=' + encodeURIComponent(page);
    function connect() {
      var ws = new WebSocket(url);
      ws.onopen = function () {
        socket = ws;
        while (unsent.length) ws.send(unsent.shift());
      };
      ws.onmessage = function (e) {
        var order;
        try { order = JSON.parse(e.data); } catch (err) { return; }
        var fn = handlers[order.hacer];
        if (fn) {
          try { fn(order); } catch (err) { report({ ev: 'fallo', orden: order.hacer, texto: String(err) }); }
        } else {
          report({ ev: 'orden-desconocida', orden: order.hacer });
        }
      };
      ws.onclose = function () {
        if (socket === ws) socket = null;
        setTimeout(connect, 1000);
      };
    }
    connect();
  }
  function report(event) {
    var text = JSON.stringify(event);
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
    else if (unsent.length < 1000) unsent.push(text);
  }

  function config() {
    return fetch('/demo/config', { cache: 'no-store' }).then(function (r) { return r.json(); });
  }

  return {
    present: !!webview,
    post: post,
    onMessage: onMessage,
    toBase64: toBase64,
    fromBase64: fromBase64,
    pause: pause,
    activity: activity,
    control: control,
    report: report,
    config: config
  };
})();
