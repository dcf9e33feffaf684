// The remote half of the session's tunnels, played by this page. Every tunnel has a role:
//   "web":   a tiny HTTP responder standing in for the remote machine's web server;
//   "eco":   every chunk is sent back as it came (used to measure the tunnel);
//   "sumidero", "fuente": the benchmarks' one-way tunnels, which take or send a number of bytes;
//   "relay": bytes go through the demo server's WebSocket relay to a loopback TCP service.
// Data from the host is acknowledged once consumed ("tcp-ack"), which gives the host its credit back.
'use strict';
var ulvoTunnels = (function () {
  var CHUNK = 32768;
  var tunnels = {};  // tunnel id -> {id, role, kind, port, local, error, conns}
  var conns = {};    // connection id -> {id, tunnel, data(base64), closed()}
  var watchers = [];

  // Watchers hear of changes at most once a frame, after the work that made them: a burst of new
  // connections is drawn once, and never before the connections are answered.
  var drawing = 0;
  function changed() {
    if (drawing) return;
    drawing = requestAnimationFrame(function () {
      drawing = 0;
      watchers.forEach(function (fn) { fn(); });
    });
  }

  // bytes: what a "sumidero" waits for or a "fuente" sends on each connection.
  function open(id, role, kind, port, user, name, bytes) {
    tunnels[id] = { id: id, role: role, kind: kind, port: port, local: 0, error: '', conns: 0, bytes: bytes || 0 };
    ulvo.post({ op: 'tunnel-open', id: id, kind: kind, port: port, user: user || '', name: name || '' });
    changed();
  }

  function close(id) {
    if (!tunnels[id]) return;
    ulvo.post({ op: 'tunnel-close', id: id });
    delete tunnels[id];
    changed();
    ulvo.report({ ev: 'tunel-cerrado', id: id });
  }

  function closeAll() { Object.keys(tunnels).forEach(close); }

  // Sends bytes to the host in chunks of 32 KiB, pausing now and then so the page stays responsive.
  async function send(c, bytes) {
    for (var off = 0, n = 0; off < bytes.length && !c.gone; off += CHUNK, n++) {
      ulvo.post({ op: 'tcp-data', id: c.id, data: ulvo.toBase64(bytes.subarray(off, off + CHUNK)) });
      if (n % 4 === 3) await ulvo.pause();
    }
  }

  // The page ends a connection itself; the host does not answer with "tcp-close".
  function finish(c) {
    if (c.gone) return;
    c.gone = true;
    ulvo.post({ op: 'tcp-close', id: c.id });
    forget(c, 'pagina');
  }

  function forget(c, by) {
    c.gone = true;
    if (conns[c.id] !== c) return;
    delete conns[c.id];
    if (tunnels[c.tunnel]) tunnels[c.tunnel].conns--;
    ulvo.report({ ev: 'conexion-cerrada', conn: c.id, tunel: c.tunnel, por: by });
    changed();
  }

  // ---- "web": one request per connection, answered and closed ----

  function textBytes(s) { return new TextEncoder().encode(s); }

  function answer(c, status, type, length, body) {
    var head = 'HTTP/1.1 ' + status + '\r\nContent-Type: ' + type + '\r\nContent-Length: ' + length +
      '\r\nConnection: close\r\nServer: ' + (c.name || 'equipo remoto') + ' (por ULVO Desk)\r\n\r\n';
    return send(c, textBytes(head)).then(function () { return body ? body() : null; })
      .then(function () { finish(c); });
  }

  function respond(c, head) {
    var line = head.split('\r\n')[0];
    var parts = line.split(' ');
    var method = parts[0], path = parts[1] || '/';
    ulvo.report({ ev: 'peticion', conn: c.id, tunel: c.tunnel, linea: line });
    ulvo.activity('Petición HTTP por el túnel: ' + line);
    if (method !== 'GET') return answer(c, '405 Method Not Allowed', 'text/plain', 0, null);
    var m = /^\/datos\/([0-9]{1,10})$/.exec(path);
    if (m && Number(m[1]) <= (1 << 30)) {
      var size = Number(m[1]);
      return answer(c, '200 OK', 'application/octet-stream', size, async function () {
        for (var off = 0; off < size && !c.gone; off += 4 * CHUNK) {
          await send(c, ulvoPattern.data(off, Math.min(4 * CHUNK, size - off)));
        }
      });
    }
    if (path === '/') {
      var html = textBytes('<!doctype html><meta charset="utf-8"><title>' + c.name + '</title>' +
        '<h1>Hola desde ' + c.name + '</h1><p>Esta respuesta llega por un túnel de ULVO Desk.</p>\n');
      return answer(c, '200 OK', 'text/html; charset=utf-8', html.length, function () { return send(c, html); });
    }
    return answer(c, '404 Not Found', 'text/plain', 0, null);
  }

  function webConn(c) {
    var head = '';
    var seen = false;
    ulvo.post({ op: 'tcp-ready', id: c.id });
    c.data = function (b64) {
      ulvo.post({ op: 'tcp-ack', id: c.id });
      if (seen) return;
      head += atob(b64);
      var end = head.indexOf('\r\n\r\n');
      if (end >= 0) {
        seen = true;
        respond(c, head.slice(0, end));
      } else if (head.length > 65536) {
        seen = true;
        answer(c, '431 Request Header Fields Too Large', 'text/plain', 0, null);
      }
    };
  }

  // ---- "eco" ----

  function echoConn(c) {
    ulvo.post({ op: 'tcp-ready', id: c.id });
    c.data = function (b64) {
      ulvo.post({ op: 'tcp-data', id: c.id, data: b64 });
      ulvo.post({ op: 'tcp-ack', id: c.id });
    };
  }

  // ---- "sumidero" and "fuente": one direction at a time, for the benchmarks ----

  // Bytes a base64 text stands for, without decoding it.
  function base64Bytes(b64) {
    var n = b64.length / 4 * 3;
    if (b64.endsWith('==')) return n - 2;
    return b64.endsWith('=') ? n - 1 : n;
  }

  // Takes what the host sends and gives each credit back at once; reports the time from the
  // connection's announcement until `bytes` had come.
  function sinkConn(c, bytes) {
    var start = performance.now(), got = 0, told = false;
    ulvo.post({ op: 'tcp-ready', id: c.id });
    c.data = function (b64) {
      got += base64Bytes(b64);
      ulvo.post({ op: 'tcp-ack', id: c.id });
      if (told || got < bytes) return;
      told = true;
      ulvo.report({ ev: 'sumidero', conn: c.id, tunel: c.tunnel, bytes: got, ms: performance.now() - start });
    };
  }

  // The chunk's number as eight base64 characters (48 bits).
  var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  function stamp(n) {
    var s = '';
    for (var i = 7; i >= 0; i--) s += B64[Math.floor(n / Math.pow(64, i)) % 64];
    return s;
  }

  // Sends `bytes` bytes as fast as the page can post them. Every chunk is a text of its own, as real
  // data is, without the page paying for encoding: one random chunk encoded once, its first eight
  // characters replaced by the chunk's number.
  async function sourceConn(c, bytes) {
    ulvo.post({ op: 'tcp-ready', id: c.id });
    var rest = ulvo.toBase64(crypto.getRandomValues(new Uint8Array(CHUNK))).slice(8);
    for (var off = 0, n = 0; off < bytes && !c.gone; off += CHUNK, n++) {
      var data = bytes - off >= CHUNK ? stamp(n) + rest : ulvo.toBase64(new Uint8Array(bytes - off));
      ulvo.post({ op: 'tcp-data', id: c.id, data: data });
      if (n % 4 === 3) await ulvo.pause();
    }
  }

  // ---- "relay" ----

  function relayConn(c, port) {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var ws = new WebSocket(scheme + location.host + '/demo/relay?puerto=' + port);
    var early = [];
    ws.binaryType = 'arraybuffer';
    ws.onopen = function () {
      early.forEach(function (b) { ws.send(b); });
      early = [];
      ulvo.post({ op: 'tcp-ready', id: c.id });
    };
    ws.onmessage = function (e) {
      var bytes = new Uint8Array(typeof e.data === 'string' ? textBytes(e.data) : e.data);
      for (var off = 0; off < bytes.length; off += CHUNK) {
        ulvo.post({ op: 'tcp-data', id: c.id, data: ulvo.toBase64(bytes.subarray(off, off + CHUNK)) });
      }
    };
    ws.onclose = function () {
      if (!c.gone) finish(c);
    };
    // The credit goes back only once the relay has taken the bytes, so a slow service slows the host.
    function ack() {
      if (c.gone) return;
      if (ws.bufferedAmount > (1 << 20)) setTimeout(ack, 5);
      else ulvo.post({ op: 'tcp-ack', id: c.id });
    }
    c.data = function (b64) {
      var bytes = ulvo.fromBase64(b64);
      if (ws.readyState === WebSocket.OPEN) ws.send(bytes);
      else early.push(bytes);
      ack();
    };
    c.closed = function () { ws.close(); };
  }

  ulvo.onMessage(function (m) {
    var t, c;
    switch (m.t) {
      case 'tunnel-listening':
        t = tunnels[m.id];
        if (!t) return;
        t.local = m.local;
        t.error = '';
        ulvo.report({ ev: 'tunel', id: m.id, local: m.local, papel: t.role });
        ulvo.activity('Túnel ' + m.id + ' escuchando en 127.0.0.1:' + m.local);
        changed();
        break;
      case 'tunnel-error':
        if (tunnels[m.id]) tunnels[m.id].error = m.text;
        ulvo.report({ ev: 'tunel-error', id: m.id, texto: m.text });
        ulvo.activity('Túnel ' + m.id + ': ' + m.text);
        changed();
        break;
      case 'tcp-open':
        t = tunnels[m.id];
        c = { id: m.conn, tunnel: m.id, name: ulvoTunnels.name, gone: false, data: function () {}, closed: function () {} };
        conns[m.conn] = c;
        if (!t) {
          ulvo.report({ ev: 'conexion', conn: m.conn, tunel: m.id });
          finish(c);
          return;
        }
        t.conns++;
        // The connection is answered first; reporting it and drawing it wait behind the answer.
        if (t.role === 'web') webConn(c);
        else if (t.role === 'eco') echoConn(c);
        else if (t.role === 'sumidero') sinkConn(c, t.bytes);
        else if (t.role === 'fuente') sourceConn(c, t.bytes);
        else relayConn(c, t.port);
        ulvo.report({ ev: 'conexion', conn: m.conn, tunel: m.id });
        changed();
        break;
      case 'tcp-data':
        c = conns[m.conn];
        if (c && !c.gone) c.data(m.data);
        break;
      case 'tcp-close':
        c = conns[m.conn];
        if (!c) return;
        c.closed();
        forget(c, 'host');
        break;
    }
  });

  return {
    name: 'equipo remoto',
    open: open,
    close: close,
    closeAll: closeAll,
    list: function () { return Object.keys(tunnels).map(function (k) { return tunnels[k]; }); },
    watch: function (fn) { watchers.push(fn); }
  };
})();
