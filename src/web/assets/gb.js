// The "国标级联" tab: the GB/T 28181 superior platforms (table GbPlatform)
// with their registration state, "添加", a row's "编辑", "启用"/"停用" and
// "删除" (each applied to the running cascade at once), and what each
// platform is shared: everything, or chosen cells of the local catalog
// (with all below them) and single channels, picked from /api/cells. The
// rows are read when the tab opens and after a change; the states every
// 2 s while the tab is shown. Every check is the server's; the page shows
// what it answers. Passwords are write-only. Uses app.js's $, post, header
// and showLogin; texts go in through textContent only.
'use strict';

(() => {
  let rows = null;          // from /api/gb; null: not loaded yet
  let states = new Map();   // row id -> state, from /api/gb/status
  let editing = null;       // the row the form changes; null: adding
  let picked = { cells: new Set(), chans: new Set() };  // the form's share while "选定"
  let catalog = null;       // /api/cells, read when the picker first opens

  const msg = (text, error) => {
    $('gbMsg').className = error ? 'error' : '';
    $('gbMsg').textContent = text || '';
  };

  // One call: its JSON (null when refused, the reason shown).
  async function call(method, path, body) {
    try {
      const r = method === 'GET' ? await fetch(path, { credentials: 'same-origin' }) : await post(path, body);
      const j = await r.json().catch(() => ({}));
      if (r.status === 401 && j.error === 'login') { showLogin(''); return null; }
      if (j.absent) {
        $('gbAbsent').hidden = false;
        for (const id of ['gbBar', 'gbForm', 'gbList']) $(id).hidden = true;
      }
      if (method !== 'GET' || !r.ok) msg(j.text || (r.ok ? '' : '操作失败 (' + r.status + ')'), !r.ok);
      return r.ok ? j : null;
    } catch (e) {
      msg('连接失败', true);
      return null;
    }
  }

  // "cells:1,4;channels:VDID" as the table shows it.
  function shareText(share) {
    if (!share || share === 'all') return '全部';
    const out = [];
    for (const part of share.split(';')) {
      const [k, v] = part.split(':');
      const n = v ? v.split(',').length : 0;
      out.push((k === 'cells' ? '区域/群组 ' : '通道 ') + n);
    }
    return out.join('，');
  }

  function stamp(sec) {
    if (!sec) return '—';
    const d = new Date(sec * 1000);
    const p = (x) => String(x).padStart(2, '0');
    return p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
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

  // Rebuilt only when the rows or their states changed, so a click finds
  // its row still there.
  let drawn = null;
  function draw() {
    const key = JSON.stringify([rows, [...states.entries()]]);
    if (key === drawn) return;
    drawn = key;
    const tbody = document.createElement('tbody');
    for (const r of rows || []) {
      const st = states.get(r.index) || (r.state ? r : null);
      const tr = document.createElement('tr');
      tr.dataset.index = String(r.index);
      let state = '未启动';
      let cls = 'gbIdle';
      if (!r.enabled) state = '已停用';
      else if (st && st.state) { state = st.state; cls = st.registered ? 'gbOn' : 'gbOff'; }
      const cells = [r.name, r.platformId + ' @ ' + r.domain, r.ip + ':' + r.port + '/' + r.transport, r.deviceId,
        shareText(r.share), state, stamp(st ? st.lastKeepalive : 0), String(st ? st.keepaliveMisses : 0)];
      for (const v of cells) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      tr.children[4].title = r.share;
      tr.children[5].className = 'gbState ' + cls;
      const act = document.createElement('td');
      act.append(button('编辑', 'gbEdit', () => openForm(r)),
        button(r.enabled ? '停用' : '启用', 'gbEnable', () => enable(r)),
        button('删除', 'gbDelete', () => remove(r)));
      tr.appendChild(act);
      tbody.appendChild(tr);
    }
    $('gbList').replaceChildren(header($('gbList')), tbody);
  }

  function show(j) {
    if (!j || !j.platforms) return;
    rows = j.platforms;
    for (const r of rows) if (r.state) states.set(r.index, r);
    draw();
  }

  let readable = false;  // the last list was answered (the right is there)
  async function load() {
    const j = await call('GET', '/api/gb');
    readable = !!j;
    if (j) show(j);
    else if (rows === null) { rows = []; draw(); }
  }

  async function poll() {
    if ($('gb').hidden || !readable) return;
    try {
      const r = await fetch('/api/gb/status', { credentials: 'same-origin' });
      if (!r.ok) return;
      const j = await r.json();
      states = new Map((j.states || []).map((s) => [s.index, s]));
      draw();
    } catch (e) { /* the next round */ }
  }

  document.querySelector('#tabs button[data-tab=gb]').addEventListener('click', load);
  $('gbReload').addEventListener('click', load);
  setInterval(poll, 2000);

  // ----- the form ------------------------------------------------------------
  function openForm(r) {
    editing = r || null;
    const v = (x, d) => (r ? String(x) : d);
    $('gbName').value = v(r && r.name, '');
    $('gbPlatformId').value = v(r && r.platformId, '');
    $('gbDomain').value = v(r && r.domain, '');
    $('gbIp').value = v(r && r.ip, '');
    $('gbPort').value = v(r && r.port, '5060');
    $('gbTransport').value = r ? r.transport : 'UDP';
    $('gbDeviceId').value = v(r && r.deviceId, '');
    $('gbPass').value = '';
    $('gbPass').placeholder = r && r.hasPassword ? '已设置，不修改请留空' : '未设置';
    $('gbExpires').value = v(r && r.expires, '3600');
    $('gbKeepalive').value = v(r && r.keepalive, '60');
    $('gbMiss').value = v(r && r.missCount, '3');
    $('gbCharset').value = r ? r.charset : 'GB2312';
    $('gbEnabled').checked = r ? r.enabled : true;
    setShare(r ? r.share : 'all');
    $('gbForm').hidden = false;
    msg('');
    $('gbName').focus();
  }
  $('gbAdd').addEventListener('click', () => openForm(null));
  $('gbCancel').addEventListener('click', () => { $('gbForm').hidden = true; });

  // ----- what is shared ------------------------------------------------------
  function setShare(share) {
    picked = { cells: new Set(), chans: new Set() };
    const all = !share || share === 'all';
    if (!all) {
      for (const part of share.split(';')) {
        const at = part.indexOf(':');
        const list = part.slice(at + 1).split(',').filter((x) => x);
        for (const x of list) (part.startsWith('cells') ? picked.cells : picked.chans).add(x);
      }
    }
    $('gbShareAll').checked = all;
    $('gbSharePick').checked = !all;
    showPicker();
  }

  function shareValue() {
    if ($('gbShareAll').checked) return 'all';
    const parts = [];
    if (picked.cells.size) parts.push('cells:' + [...picked.cells].join(','));
    if (picked.chans.size) parts.push('channels:' + [...picked.chans].join(','));
    return parts.join(';');
  }

  function check(set, value, text, depth) {
    const l = document.createElement('label');
    l.className = 'check';
    l.style.paddingLeft = (depth * 14) + 'px';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = value;
    box.checked = set.has(value);
    box.addEventListener('change', () => {
      if (box.checked) set.add(value); else set.delete(value);
      $('gbShareText').textContent = shareValue() || '（未选择）';
    });
    l.append(box, document.createTextNode(' ' + text));
    return l;
  }

  async function showPicker() {
    const pick = $('gbSharePick').checked;
    $('gbPicker').hidden = !pick;
    $('gbShareText').textContent = pick ? (shareValue() || '（未选择）') : '';
    if (!pick) return;
    if (!catalog) {
      const j = await call('GET', '/api/cells');
      catalog = j || { cells: [], chans: [] };
    }
    // Cells as their tree (the root, id 0, is the whole local catalog).
    const kids = new Map();
    for (const c of catalog.cells || []) {
      if (!kids.has(c.parent)) kids.set(c.parent, []);
      kids.get(c.parent).push(c);
    }
    const cellBoxes = [];
    const walk = (parent, depth) => {
      for (const c of kids.get(parent) || []) {
        cellBoxes.push(check(picked.cells, String(c.id), c.name, depth));
        if (depth < 16) walk(c.id, depth + 1);
      }
    };
    walk(0, 0);
    $('gbCells').replaceChildren(...cellBoxes);
    // Channels by their VDID: the device's GUID and the channel in 6 digits.
    const chanBoxes = (catalog.chans || []).map((c) => {
      const [guid, port] = c.key.split(':');
      const vdid = guid + String(Number(port)).padStart(6, '0');
      return check(picked.chans, vdid, (c.dev ? c.dev + ' / ' : '') + c.name, 0);
    });
    $('gbChans').replaceChildren(...chanBoxes);
  }
  $('gbShareAll').addEventListener('change', showPicker);
  $('gbSharePick').addEventListener('change', showPicker);

  $('gbForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = new URLSearchParams();
    for (const k of ['name', 'platformid', 'domain', 'ip', 'port', 'transport', 'deviceid', 'pass', 'expires',
      'keepalive', 'misscount', 'charset']) f.set(k, $('gbForm').elements[k].value);
    f.set('enabled', $('gbEnabled').checked ? '1' : '0');
    f.set('share', shareValue());
    if (editing) f.set('id', String(editing.index));
    $('gbOk').disabled = true;
    const j = await call('POST', editing ? '/api/gb/update' : '/api/gb', f.toString());
    $('gbOk').disabled = false;
    if (!j) return;
    $('gbPass').value = '';
    $('gbForm').hidden = true;
    show(j);
  });

  async function enable(r) {
    const j = await call('POST', '/api/gb/enable',
      new URLSearchParams({ id: String(r.index), enabled: r.enabled ? '0' : '1' }).toString());
    if (j) show(j);
  }

  async function remove(r) {
    if (!window.confirm('删除国标平台“' + r.name + '”？将先向其注销。')) return;
    const j = await call('POST', '/api/gb/delete', new URLSearchParams({ id: String(r.index) }).toString());
    if (!j) return;
    if (editing && editing.index === r.index) $('gbForm').hidden = true;
    states.delete(r.index);
    show(j);
  }
})();
