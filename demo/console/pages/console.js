// The technician console: the host's version, the sessions that open viewers, the update check,
// the attention request and a link to another site.
'use strict';
(function () {
  var sessions = [];

  window.ulvoDeskVersion = function (version, platform) {
    document.getElementById('version').textContent =
      'ULVO Desk ' + version + ' (' + platform + ')';
    ulvo.activity('ULVO Desk responde: versión ' + version);
    ulvo.report({ ev: 'version', version: version, plataforma: platform });
  };

  function open(id) {
    var s = sessions.filter(function (x) { return x.id === id; })[0];
    if (!s) return;
    ulvo.post({ op: 'open', id: s.id, url: location.origin + '/sesion/' + encodeURIComponent(s.id) });
    ulvo.activity('Abriendo la sesión ' + s.id + ' (' + s.equipo + ')');
    ulvo.report({ ev: 'abrir', sesion: s.id });
  }

  function checkUpdate() {
    ulvo.post({ op: 'check-update' });
    ulvo.activity('Buscando actualizaciones de ULVO Desk');
    ulvo.report({ ev: 'buscar-actualizaciones' });
  }

  function attention(delay) {
    ulvo.activity('ULVO Desk pedirá atención dentro de ' + delay / 1000 + ' s');
    setTimeout(function () {
      ulvo.post({ op: 'attention' });
      ulvo.report({ ev: 'atencion' });
    }, delay);
  }

  function render() {
    var body = document.getElementById('sesiones');
    body.textContent = '';
    sessions.forEach(function (s) {
      var tr = document.createElement('tr');
      [s.equipo, s.cliente, s.motivo].forEach(function (text) {
        var td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      });
      var td = document.createElement('td');
      var b = document.createElement('button');
      b.textContent = 'Abrir';
      b.id = 'abrir-' + s.id;
      b.onclick = function () { open(s.id); };
      td.appendChild(b);
      tr.appendChild(td);
      body.appendChild(tr);
    });
  }

  document.getElementById('buscar').onclick = checkUpdate;
  document.getElementById('atencion').onclick = function () { attention(5000); };
  if (!ulvo.present) document.getElementById('sin-host').hidden = false;

  ulvo.control('tecnico', {
    abrir: function (o) { open(o.sesion); },
    'buscar-actualizaciones': checkUpdate,
    atencion: function (o) { attention(Number(o.retraso || 0)); },
    enlace: function () { document.getElementById('enlace').click(); },
    // Asks the host for its version again: its answer shows that the host has handled everything
    // the page sent before.
    version: function () { ulvo.post({ op: 'version' }); }
  });

  ulvo.config().then(function (c) {
    sessions = c.sesiones;
    render();
    ulvo.post({ op: 'version' });
    ulvo.report({ ev: 'cargada', host: ulvo.present });
  });
})();
