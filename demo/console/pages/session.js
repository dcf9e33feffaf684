// A session page, as the console opens it in a viewer: files and a recording that arrive from the
// remote machine, the window title, tunnels, and the close handshake.
'use strict';
(function () {
  var CHUNK = 32768;
  var sid = decodeURIComponent(location.pathname.replace(/^\/sesion\//, ''));
  var session = { id: sid, equipo: 'Equipo remoto', cliente: '', motivo: '' };
  var transfers = {};  // transfer id -> {name, kind, size, started, row}
  var count = 0;
  var ended = false;

  // ---- files ----

  function report() {
    var lines = ['Informe de diagnóstico', '',
      'Equipo: ' + session.equipo, 'Cliente: ' + session.cliente, 'Motivo: ' + session.motivo,
      'Sesión: ' + session.id, 'Fecha: ' + new Date().toISOString(), ''];
    for (var i = 1; i <= 2000; i++) {
      lines.push('registro ' + ('0000' + i).slice(-5) + ': servicio comprobado, respuesta en ' + (i % 97) + ' ms');
    }
    return new TextEncoder().encode(lines.join('\n') + '\n');
  }

  function row(t) {
    var tr = document.createElement('tr');
    tr.innerHTML = '<td></td><td></td><td></td>';
    tr.children[0].textContent = t.name + (t.kind === 'recording' ? ' (grabación)' : '');
    tr.children[1].textContent = 'Recibiendo ' + Math.round(t.size / 1024) + ' KiB…';
    document.getElementById('archivos').appendChild(tr);
    return tr;
  }

  // Streams a file to the host: "save-begin", chunks of 32 KiB, "save-end".
  async function sendFile(name, kind, size, slice) {
    var id = 'f' + (++count) + '-' + sid;
    var t = transfers[id] = { name: name, kind: kind, size: size, started: performance.now() };
    t.row = row(t);
    ulvo.activity('Recibiendo ' + name + ' del equipo remoto');
    ulvo.post({ op: 'save-begin', id: id, name: name, size: size, kind: kind });
    for (var off = 0, n = 0; off < size; off += CHUNK, n++) {
      ulvo.post({ op: 'save-chunk', id: id, data: ulvo.toBase64(slice(off, Math.min(CHUNK, size - off))) });
      if (n % 4 === 3) await ulvo.pause();
    }
    ulvo.post({ op: 'save-end', id: id });
    ulvo.report({ ev: 'enviado', id: id, nombre: name, bytes: size, ms: Math.round(performance.now() - t.started) });
    return id;
  }

  function sendReport() {
    var bytes = report();
    return sendFile('informe de diagnóstico ' + session.equipo + '.txt', '', bytes.length,
      function (off, n) { return bytes.subarray(off, off + n); });
  }

  function sendRecording(size) {
    return sendFile('grabación ' + session.id + '.dat', 'recording', size || 3 * 1024 * 1024 + 1234,
      ulvoPattern.data);
  }

  window.ulvoDeskSaved = function (id, path, error) {
    var t = transfers[id];
    var ms = t ? Math.round(performance.now() - t.started) : 0;
    ulvo.report({ ev: 'guardado', id: id, ruta: path, error: error, ms: ms });
    if (!t) return;
    var cell = t.row.children[1];
    if (error) {
      cell.textContent = 'No se ha guardado: ' + error;
      ulvo.activity('No se ha guardado ' + t.name + ': ' + error);
      return;
    }
    cell.textContent = 'Guardado en ' + path;
    ulvo.activity('Guardado en ' + path);
    var b = document.createElement('button');
    b.textContent = 'Mostrar en la carpeta';
    b.onclick = function () { reveal(path); };
    t.row.children[2].appendChild(b);
  };

  function reveal(path) {
    ulvo.post({ op: 'reveal', path: path });
    ulvo.report({ ev: 'revelar', ruta: path });
  }

  // ---- tunnels ----

  // Drawn at most once a frame (ulvoTunnels.watch), rows built without parsing any HTML.
  function renderTunnels() {
    var body = document.getElementById('tuneles');
    body.textContent = '';
    ulvoTunnels.list().forEach(function (t) {
      var tr = document.createElement('tr');
      for (var i = 0; i < 5; i++) tr.appendChild(document.createElement('td'));
      tr.children[0].textContent = t.id + ' (' + t.kind + ')';
      tr.children[1].textContent = t.role === 'relay' ? '127.0.0.1:' + t.port + ' por el relé' : 'puerto ' + t.port;
      if (t.error) {
        tr.children[2].textContent = t.local ? '127.0.0.1:' + t.local + ' · ' + t.error : t.error;
      } else if (t.local && t.role === 'web') {
        var a = document.createElement('a');
        a.href = 'http://127.0.0.1:' + t.local + '/';
        a.textContent = a.href;
        tr.children[2].appendChild(a);
      } else {
        tr.children[2].textContent = t.local ? '127.0.0.1:' + t.local : 'abriendo…';
      }
      tr.children[3].textContent = String(t.conns);
      var b = document.createElement('button');
      b.textContent = 'Cerrar';
      b.onclick = function () { ulvoTunnels.close(t.id); };
      tr.children[4].appendChild(b);
      body.appendChild(tr);
    });
  }

  function openWeb() {
    ulvoTunnels.open('web', 'web', 'other', 80, '', session.equipo);
  }

  function openRelay(port, kind, user, id) {
    ulvoTunnels.open(id || 'relay-' + port, 'relay', kind, Number(port), user, session.equipo);
  }

  // ---- closing ----

  // The user asked to close the viewer: the page decides, and asks before ending the session.
  window.ulvoDeskClose = function () {
    ulvo.report({ ev: 'cierre-pedido' });
    var yes = window.confirm('¿Terminar la sesión con ' + session.equipo + '? Se cerrarán sus túneles.');
    ulvo.report({ ev: 'cierre-respuesta', si: yes });
    if (!yes) {
      ulvo.activity('La sesión sigue abierta');
      return;
    }
    ulvoTunnels.closeAll();
    ulvo.post({ op: 'close' });
  };

  // ULVO Desk is about to quit for an update.
  window.ulvoDeskEnd = function () {
    if (ended) return;
    ended = true;
    ulvoTunnels.closeAll();
    var p = document.getElementById('fin');
    p.textContent = 'La sesión ha terminado: ULVO Desk se está actualizando.';
    p.hidden = false;
    ulvo.report({ ev: 'fin' });
  };

  // ---- start ----

  document.getElementById('recibir-archivo').onclick = sendReport;
  document.getElementById('recibir-grabacion').onclick = function () { sendRecording(); };
  document.getElementById('tunel-web').onclick = openWeb;
  document.getElementById('tunel-relay').onclick = function () {
    openRelay(document.getElementById('relay-puerto').value, document.getElementById('relay-tipo').value,
      document.getElementById('relay-usuario').value);
  };
  if (!ulvo.present) document.getElementById('sin-host').hidden = false;
  ulvoTunnels.watch(renderTunnels);

  ulvo.control('sesion:' + sid, {
    'recibir-archivo': sendReport,
    'recibir-grabacion': function (o) { sendRecording(Number(o.tamano || 0)); },
    // A file of the pattern stream, of any size and kind, as the tests and benchmarks need.
    recibir: function (o) { sendFile(o.nombre || 'archivo.dat', o.tipo || '', Number(o.tamano || 0), ulvoPattern.data); },
    revelar: function (o) { reveal(o.ruta || ''); },
    'tunel-web': openWeb,
    tunel: function (o) {
      if (['eco', 'web', 'sumidero', 'fuente'].indexOf(o.papel) < 0) return openRelay(o.puerto, o.tipo || 'other', o.usuario, o.id);
      ulvoTunnels.open(o.id || o.papel, o.papel, o.tipo || 'other', Number(o.puerto || 80), o.usuario, session.equipo,
        Number(o.bytes || 0));
    },
    'cerrar-tunel': function (o) { ulvoTunnels.close(o.id); }
  });

  ulvo.config().then(function (c) {
    c.sesiones.forEach(function (s) { if (s.id === sid) session = s; });
    ulvoTunnels.name = session.equipo;
    document.getElementById('equipo').textContent = session.equipo;
    document.getElementById('detalle').textContent = session.cliente + ' · ' + session.motivo + ' · sesión ' + session.id;
    var select = document.getElementById('relay-puerto');
    c.puertos.forEach(function (p) {
      var o = document.createElement('option');
      o.value = o.textContent = String(p);
      select.appendChild(o);
    });
    if (!c.puertos.length) document.getElementById('tunel-relay').disabled = true;
    ulvo.post({ op: 'title', text: 'ULVO · ' + session.equipo + ' · ' + session.cliente });
    ulvo.report({ ev: 'cargada', sesion: sid, host: ulvo.present });
  });
})();
