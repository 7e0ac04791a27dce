// The "摄像机源" page of the system settings: standard RTSP / ONVIF cameras
// as devices of the tree. "添加" and a row's "编辑" open the form, a row's
// "测试" pulls the stream for a moment, "删除" asks first, "搜索设备" probes
// the local network for ONVIF devices; picking one asks its user and
// password and fills the form's addresses. Every check is the server's; the
// page shows what it answers. Passwords are write-only. Uses app.js's post,
// showLogin and tableHeader; texts go in through textContent only.
'use strict';

(() => {
  const el = (id) => document.getElementById(id);
  const transports = { tcp: 'TCP', udp: 'UDP', auto: '自动' };
  const states = { playing: '在线', connecting: '连接中', lost: '断线', idle: '空闲' };
  let editing = null;  // the camera the form changes; null: adding

  const say = (text, error) => {
    el('camMsg').className = error ? 'error' : '';
    el('camMsg').textContent = text || '';
  };

  // One call: its JSON (null when refused, the reason shown).
  async function call(method, path, body) {
    try {
      const r = method === 'GET' ? await fetch(path, { credentials: 'same-origin' }) : await window.post(path, body);
      const j = await r.json().catch(() => ({}));
      if (r.status === 401 && j.error === 'login') { window.showLogin(''); return null; }
      if (j.absent) showAbsent();
      say(j.text || (r.ok ? '' : '操作失败 (' + r.status + ')'), !r.ok);
      return r.ok ? j : null;
    } catch (e) {
      say('连接失败', true);
      return null;
    }
  }

  function showAbsent() {
    el('camAbsent').hidden = false;
    for (const id of ['camBar', 'camList', 'camForm', 'camFound']) el(id).hidden = true;
  }

  function button(text, cls, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.dataset.needs = '0,0';
    b.addEventListener('click', onClick);
    return b;
  }

  function showCams(j) {
    const tbody = document.createElement('tbody');
    for (const c of j.cams || []) {
      const tr = document.createElement('tr');
      tr.dataset.guid = c.guid;
      const addr = c.url + (c.subUrl ? ' / ' + c.subUrl : '');
      for (const v of [c.name, addr, (transports[c.transport] || c.transport) + (c.always ? ' · 始终' : ''),
        states[c.state] || c.state, c.onvif ? '是' : '否']) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      tr.children[3].className = 'camState ' + (c.state || '');
      if (c.onvif) tr.children[4].title = c.onvif;
      const act = document.createElement('td');
      act.append(button('测试', 'camTest', (ev) => testRow(c, ev.target)),
        button('编辑', 'camEdit', () => openForm(c)),
        button('删除', 'camDelete', () => remove(c)));
      tr.appendChild(act);
      tbody.appendChild(tr);
    }
    el('camList').replaceChildren(window.tableHeader(el('camList')), tbody);
  }

  async function load() {
    const j = await call('GET', '/api/cams');
    if (j) showCams(j);
  }
  window.loadCamPage = () => {
    el('camForm').hidden = true;
    el('camFound').hidden = true;
    load();
  };
  el('camReload').addEventListener('click', load);

  // ----- the form ----------------------------------------------------------
  function openForm(c) {
    editing = c || null;
    el('camGuid').value = c ? c.guid : '';
    el('camName').value = c ? c.name : '';
    el('camUrl').value = c ? c.url : '';
    el('camSubUrl').value = c ? c.subUrl : '';
    el('camUser').value = c ? c.user : '';
    el('camPass').value = '';
    el('camPass').placeholder = c && c.hasPassword ? '不修改请留空' : '';
    el('camClearPass').checked = false;
    el('camClearPassLabel').hidden = !(c && c.hasPassword);
    el('camTransport').value = c ? c.transport : 'tcp';
    el('camAlways').checked = !!(c && c.always);
    el('camOnvif').value = c ? c.onvif : '';
    el('camForm').hidden = false;
    say('');
    el('camName').focus();
  }
  el('camAddOpen').addEventListener('click', () => openForm(null));
  el('camCancel').addEventListener('click', () => { el('camForm').hidden = true; });

  function formFields() {
    const f = new URLSearchParams();
    for (const k of ['guid', 'name', 'url', 'suburl', 'user', 'pass', 'transport', 'onvif']) f.set(k, el('camForm').elements[k].value);
    f.set('always', el('camAlways').checked ? '1' : '0');
    f.set('clearpass', el('camClearPass').checked ? '1' : '0');
    return f;
  }

  el('camForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = formFields();
    if (!editing) f.delete('guid');
    el('camOk').disabled = true;
    const j = await call('POST', editing ? '/api/cams/update' : '/api/cams', f.toString());
    el('camOk').disabled = false;
    if (!j) return;
    const text = el('camMsg').textContent;
    el('camPass').value = '';
    el('camForm').hidden = true;
    showCams(j);
    say(text);
  });

  // "测试" of the form: what is typed (a stored camera's password when the
  // field is left empty).
  el('camTestForm').addEventListener('click', async () => {
    const f = formFields();
    if (!editing) f.delete('guid');
    el('camTestForm').disabled = true;
    say('正在测试…');
    await call('POST', '/api/cams/test', f.toString());
    el('camTestForm').disabled = false;
  });

  async function testRow(c, b) {
    b.disabled = true;
    say('正在测试 ' + c.name + '…');
    const f = new URLSearchParams({ guid: c.guid, url: c.url, user: c.user, transport: c.transport });
    const j = await call('POST', '/api/cams/test', f.toString());
    if (j) say(c.name + '：' + j.text);
    else el('camMsg').textContent = c.name + '：' + el('camMsg').textContent;
    b.disabled = false;
  }

  async function remove(c) {
    if (!window.confirm('删除摄像机“' + c.name + '”？删除后将无法恢复。')) return;
    const j = await call('POST', '/api/cams/delete', new URLSearchParams({ guid: c.guid }).toString());
    if (!j) return;
    if (editing && editing.guid === c.guid) el('camForm').hidden = true;
    const text = el('camMsg').textContent;
    showCams(j);
    say(text);
  }

  // ----- ONVIF search --------------------------------------------------------
  el('camSearch').addEventListener('click', async () => {
    el('camSearch').disabled = true;
    el('camOnvifForm').hidden = true;
    say('正在搜索…');
    const j = await call('POST', '/api/cams/search', '');
    el('camSearch').disabled = false;
    if (!j) return;
    const tbody = document.createElement('tbody');
    for (const d of j.devices || []) {
      const tr = document.createElement('tr');
      for (const v of [d.name, d.hardware, d.location, d.address, d.from]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      tr.addEventListener('click', () => {
        for (const o of tbody.children) o.classList.remove('picked');
        tr.classList.add('picked');
        pickDevice(d);
      });
      tbody.appendChild(tr);
    }
    el('camFoundList').replaceChildren(window.tableHeader(el('camFoundList')), tbody);
    el('camFound').hidden = false;
  });

  let found = null;  // the device picked in the search's list
  function pickDevice(d) {
    found = d;
    el('camOnvifAddr').value = d.address;
    el('camOnvifPass').value = '';
    el('camOnvifForm').hidden = false;
    el('camOnvifUser').focus();
  }

  el('camOnvifForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!found) return;
    const f = new URLSearchParams({ address: found.address, user: el('camOnvifUser').value, pass: el('camOnvifPass').value });
    el('camOnvifOk').disabled = true;
    const j = await call('POST', '/api/cams/onvif', f.toString());
    el('camOnvifOk').disabled = false;
    if (!j) return;
    // A new camera with what the device gave; the password goes on with it.
    const text = el('camMsg').textContent;
    openForm(null);
    el('camName').value = found.name || found.address;
    el('camUrl').value = j.url;
    el('camSubUrl').value = j.subUrl === j.url ? '' : j.subUrl;
    el('camUser').value = el('camOnvifUser').value;
    el('camPass').value = el('camOnvifPass').value;
    el('camOnvif').value = j.onvif;
    el('camOnvifPass').value = '';
    el('camOnvifForm').hidden = true;
    say(text);
  });
})();
