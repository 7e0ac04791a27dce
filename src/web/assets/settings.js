// System settings ("系统设置"): the selector on the left and its pages:
// the system page (settings row), the node page (login test, add, apply,
// delete, clearing the stored tree), the decoder page, and "启动服务" for a
// server that came up without a node. Every check is the server's; the page
// only shows what it answers. Passwords are write-only.
'use strict';

(() => {
  const el = (id) => document.getElementById(id);
  const nodeTypes = ['VDNvs', 'VDNvsNode'];
  let picked = null;  // the node chosen in the list: {guid, ...}
  let stage = '';

  // One call, its JSON and the page's message line.
  async function call(msgId, method, path, body) {
    const msg = el(msgId);
    try {
      const r = method === 'GET' ? await fetch(path, { credentials: 'same-origin' }) : await window.post(path, body);
      const j = await r.json().catch(() => ({}));
      if (r.status === 401 && j.error === 'login') { window.showLogin(''); return null; }
      msg.className = r.ok ? '' : 'error';
      msg.textContent = j.text || (r.ok ? '' : '操作失败 (' + r.status + ')');
      return r.ok ? j : null;
    } catch (e) {
      msg.className = 'error';
      msg.textContent = '连接失败';
      return null;
    }
  }

  function fields(form, names) {
    const f = new URLSearchParams();
    for (const k of names) {
      const e = form.elements[k];
      f.set(k, e.type === 'checkbox' ? (e.checked ? '1' : '0') : e.value);
    }
    return f.toString();
  }

  function fillTable(table, rows, onPick) {
    const tbody = document.createElement('tbody');
    for (const r of rows) {
      const tr = document.createElement('tr');
      for (const v of r.cells) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      if (onPick) tr.addEventListener('click', () => {
        for (const o of tbody.children) o.classList.remove('picked');
        tr.classList.add('picked');
        onPick(r.item);
      });
      tbody.appendChild(tr);
    }
    table.replaceChildren(window.tableHeader(table), tbody);
  }

  // ----- selector -------------------------------------------------------------
  // camPage: cams.js, gbdevPage: gbdev.js (loaded after this file).
  const loaders = { sysPage: loadSystem, nodePage: loadNodes, groupPage: () => {}, decPage: loadDecoders,
    camPage: () => { if (window.loadCamPage) window.loadCamPage(); },
    gbdevPage: () => { if (window.loadGbDevPage) window.loadGbDevPage(); } };

  function showPage(id) {
    for (const b of document.querySelectorAll('#settingsNav button')) {
      const on = b.dataset.page === id;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      el(b.dataset.page).hidden = !on;
    }
    for (const m of ['sysMsg', 'nodeMsg', 'decMsg', 'camMsg', 'gbdevMsg']) el(m).textContent = '';
    loaders[id]();
  }
  for (const b of document.querySelectorAll('#settingsNav button'))
    b.addEventListener('click', () => showPage(b.dataset.page));

  window.openSettings = () => {
    el('settings').hidden = false;
    const on = document.querySelector('#settingsNav button[aria-selected="true"]');
    showPage(on ? on.dataset.page : 'sysPage');
  };
  el('settingsClose').addEventListener('click', () => { el('settings').hidden = true; });
  // The group page is the areas page's editing (its own toolbar button).
  el('groupOpen').addEventListener('click', () => {
    const areas = el('toolAreas');
    if (!areas) return;
    el('settings').hidden = true;
    areas.click();
  });

  // ----- system page -------------------------------------------------------
  function showSystem(s) {
    el('sysNatBuf').value = s.natBuf;
    el('sysServerPort').value = s.serverPort;
    el('sysWebEnable').checked = s.webEnable;
    el('sysWebPort').value = s.webPort;
    el('sysRtspEnable').checked = s.rtspEnable;
    el('sysRtspPort').value = s.rtspPort;
    el('sysName').value = s.name;
  }

  async function loadSystem() {
    const j = await call('sysMsg', 'GET', '/api/settings/system');
    if (!j) return;
    showSystem(j.system);
    el('sysRtspNotice').textContent = j.rtspNotice || '';
    el('sysRtspNotice').hidden = !j.rtspNotice;
    for (const [id, on] of [['sipIdUpdate', j.sipid.update], ['sipIdCheck', j.sipid.check]]) {
      el(id).disabled = !on;
      el(id).title = on ? '' : '此版本不提供该功能。';
    }
    el('catalogModeApply').disabled = !j.sipid.update;
    if (j.sipid.update) loadCatalogMode();
  }

  // The catalog mode (Dozivo.ini hascell) and the SIP ids it yields.
  function showCatalogMode(m) {
    el('catalogMode').value = m.configured === 8 ? '8' : '1';
    el('catalogModeInfo').textContent = '当前：' + (m.inUse === 8 ? '本地目录' : '设备目录') + '，摄像机 ' + m.cameras +
      ' 个，其中有SIPID ' + m.withSipId + ' 个';
  }
  // Its own line: the reply of the action that asked for it stays in sysMsg.
  async function loadCatalogMode() {
    const j = await call('catalogModeInfo', 'GET', '/api/catalog/mode');
    if (j) showCatalogMode(j);
  }
  el('catalogModeForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const j = await call('sysMsg', 'POST', '/api/catalog/mode', fields(el('catalogModeForm'), ['mode']));
    if (j) showCatalogMode(j);
  });

  el('sysForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const j = await call('sysMsg', 'POST', '/api/settings/system',
      fields(el('sysForm'), ['natBuf', 'serverPort', 'webEnable', 'webPort', 'rtspEnable', 'rtspPort', 'name']));
    if (j) showSystem(j.system);
  });
  el('sipIdUpdate').addEventListener('click', async () => {
    if (await call('sysMsg', 'POST', '/api/settings/sipid/update')) loadCatalogMode();
  });
  el('sipIdCheck').addEventListener('click', () => call('sysMsg', 'POST', '/api/settings/sipid/check'));

  // ----- node page ---------------------------------------------------------
  function showNodes(j) {
    picked = null;
    el('nodeGuid').value = '';
    fillTable(el('nodeList'), (j.nodes || []).map((n) => ({
      item: n, cells: [n.name, n.ip, String(n.port), n.user, nodeTypes[n.type] || ''],
    })), (n) => {
      picked = n;
      el('nodeIp').value = n.ip;
      el('nodePort').value = n.port;
      el('nodeUser').value = n.user;
      el('nodePass').value = '';
      el('nodeName').value = n.name;
      el('nodeType').value = nodeTypes[n.type] || '';
      el('nodeGuid').value = n.guid;
    });
  }

  async function loadNodes() {
    el('nodeList').replaceChildren();
    const j = await call('nodeMsg', 'GET', '/api/nodes');
    if (j) showNodes(j);
    showStage();
  }

  const nodeFields = () => fields(el('nodeForm'), ['ip', 'port', 'user', 'pass', 'guid']);

  el('nodeTest').addEventListener('click', async () => {
    el('nodeTest').disabled = true;
    el('nodeName').value = '';
    el('nodeType').value = '';
    const j = await call('nodeMsg', 'POST', '/api/nodes/test', nodeFields());
    el('nodeTest').disabled = false;
    if (!j) return;
    el('nodeName').value = j.name;
    el('nodeType').value = nodeTypes[j.type] || '';
  });

  el('nodeForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    el('nodeAdd').disabled = true;
    const j = await call('nodeMsg', 'POST', '/api/nodes', nodeFields());
    el('nodeAdd').disabled = false;
    if (!j) return;
    const text = el('nodeMsg').textContent;
    el('nodePass').value = '';
    showNodes(j);
    el('nodeMsg').textContent = text;
  });

  // apply / delete / cleartree on the node chosen in the list.
  for (const [id, path] of [['nodeApply', 'apply'], ['nodeDelete', 'delete'], ['nodeClear', 'cleartree']]) {
    el(id).addEventListener('click', async () => {
      if (!picked) {
        el('nodeMsg').className = 'error';
        el('nodeMsg').textContent = '请先选择节点。';
        return;
      }
      const body = path === 'apply' ? nodeFields() : new URLSearchParams({ guid: picked.guid }).toString();
      const j = await call('nodeMsg', 'POST', '/api/nodes/' + path, body);
      if (!j) return;
      const text = el('nodeMsg').textContent;
      el('nodePass').value = '';
      showNodes(j);
      el('nodeMsg').textContent = text;
    });
  }

  // ----- start services (a server that came up without a node) -------------
  function showStage() {
    el('servicesStart').hidden = stage !== 'nonode';
  }
  window.onConsoleState((m) => { stage = m.stage; showStage(); });
  el('servicesStart').addEventListener('click', async () => {
    el('servicesStart').disabled = true;
    await call('servicesMsg', 'POST', '/api/services/start');
    el('servicesStart').disabled = false;
  });

  // ----- decoder page ------------------------------------------------------
  const decTypes = ['JT', 'OMATE', 'hik', 'zw'];
  function showDecoders(j) {
    fillTable(el('decList'), (j.decoders || []).map((d) => ({
      item: d,
      cells: [d.name, decTypes[d.type] || '', d.ip, String(d.port), d.user, String(d.wall), String(d.wnd), String(d.subwnd)],
    })));
  }
  async function loadDecoders() {
    const j = await call('decMsg', 'GET', '/api/decoders');
    if (j) showDecoders(j);
  }
  el('decForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const j = await call('decMsg', 'POST', '/api/decoders',
      fields(el('decForm'), ['name', 'type', 'ip', 'last', 'port', 'user', 'pass', 'wall', 'wnd', 'subwnd']));
    if (!j) return;
    const text = el('decMsg').textContent;
    el('decPass').value = '';
    showDecoders(j);
    el('decMsg').textContent = text;
  });
})();
