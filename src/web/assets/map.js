// "电子地图": the map list, the background picture and the diagram of
// channel symbols over it. Symbols come from dragging a channel onto the
// picture and move by dragging; every symbol is bound to its channel, so
// the channel lines the server writes follow the diagram's order.
// "编辑" needs the map-edit right (block 3, right 0), checked again by the
// server on every change.
'use strict';

(() => {
  const { el, get, post, say, tool, dialog, hasRight } = dz;
  const W = 800, H = 500;
  const d = dialog('mapDlg', '电子地图');
  const msg = el('p', { id: 'mapMsg', role: 'status' });
  const list = el('select', { id: 'mapList', size: 10 });
  const nameIn = el('input', { id: 'mapNameInput', maxLength: 50, value: '地图名称' });
  const bgFile = el('input', { id: 'mapBgFile', type: 'file', accept: 'image/jpeg,image/png' });
  const canvas = el('div', { id: 'mapCanvas', cls: 'mapcanvas' });
  const bg = el('img', { id: 'mapBgImg', alt: '' });
  const chanList = el('select', { id: 'mapChans', size: 12 });
  const editBtn = el('button', { type: 'button', id: 'mapEdit', text: '修改', 'data-needs': '3,0', on: { click: () => toggleEdit() } });
  let current = '', symbols = [], chans = [], editing = false;
  canvas.style.width = W + 'px';
  canvas.style.height = H + 'px';
  canvas.appendChild(bg);

  // right: 'block,right' the action needs (app.js disables it without).
  const btn = (id, text, fn, right) => el('button', { type: 'button', id, text, on: { click: fn }, ...(right ? { 'data-needs': right } : {}) });
  d.append(
    el('div', { cls: 'cols' },
      el('div', {}, el('h3', { text: '地图' }), list, el('label', {}, '名称', nameIn),
        el('div', { cls: 'form' }, btn('mapAdd', '添加', () => change('add'), '3,0'), btn('mapRename', '修改', () => change('rename'), '3,0'),
          btn('mapDel', '删除', () => change('del'), '3,0')),
        el('label', {}, '背景图', bgFile), btn('mapBg', '指定背景图', () => setPicture())),
      el('div', {}, el('div', { cls: 'form' }, editBtn, btn('mapSave', '保存', () => save(), '3,0')), canvas),
      el('div', { id: 'mapChanBox', hidden: true }, el('h3', { text: '摄像机（拖到地图上，或选中后点击地图）' }), chanList)),
    msg);

  const chanText = (key) => (chans.find((c) => c.key === key) || {}).name || key;

  function renderSymbols() {
    for (const s of [...canvas.querySelectorAll('.sym')]) s.remove();
    symbols.forEach((s, i) => {
      const n = el('div', { cls: 'sym', text: chanText(s.key), title: s.key, 'data-key': s.key });
      n.style.left = s.x + 'px';
      n.style.top = s.y + 'px';
      // Moving a symbol (edit mode): pointer drag inside the picture.
      n.addEventListener('pointerdown', (ev) => {
        if (!editing) return;
        ev.preventDefault();
        const box = canvas.getBoundingClientRect();
        const move = (e) => {
          s.x = Math.max(0, Math.min(W - 10, Math.round(e.clientX - box.left - canvas.clientLeft)));
          s.y = Math.max(0, Math.min(H - 10, Math.round(e.clientY - box.top - canvas.clientTop)));
          n.style.left = s.x + 'px';
          n.style.top = s.y + 'px';
        };
        const up = () => { removeEventListener('pointermove', move); removeEventListener('pointerup', up); };
        addEventListener('pointermove', move);
        addEventListener('pointerup', up);
      });
      n.addEventListener('dblclick', () => { if (editing) { symbols.splice(i, 1); renderSymbols(); } });
      canvas.appendChild(n);
    });
  }

  // Or: pick a channel in the list, then click where its symbol goes.
  canvas.addEventListener('click', (ev) => {
    if (!editing || ev.target !== canvas && ev.target !== bg || !chanList.value) return;
    const box = canvas.getBoundingClientRect();
    symbols.push({ key: chanList.value, x: Math.max(0, Math.round(ev.clientX - box.left - canvas.clientLeft)), y: Math.max(0, Math.round(ev.clientY - box.top - canvas.clientTop)) });
    chanList.value = '';
    renderSymbols();
  });
  canvas.addEventListener('dragover', (ev) => { if (editing) ev.preventDefault(); });
  canvas.addEventListener('drop', (ev) => {
    if (!editing) return;
    ev.preventDefault();
    const key = ev.dataTransfer.getData('text/plain');
    if (!/^[0-9A-Fa-f]{32}:\d+$/.test(key)) return;
    const box = canvas.getBoundingClientRect();
    symbols.push({ key, x: Math.max(0, Math.round(ev.clientX - box.left - canvas.clientLeft)), y: Math.max(0, Math.round(ev.clientY - box.top - canvas.clientTop)) });
    renderSymbols();
  });

  async function toggleEdit() {
    if (!editing && !(await hasRight(3, 0))) {
      msg.className = 'error';
      msg.textContent = '当前用户没有“电子地图 - 修改”权限。请注销后用有此权限的用户登录，或请管理员在“用户设置”中为其用户组授予此权限。';
      return;
    }
    editing = !editing;
    editBtn.textContent = editing ? '结束修改' : '修改';
    canvas.classList.toggle('editing', editing);
    document.getElementById('mapChanBox').hidden = !editing;
    if (editing) {
      const r = await get('/api/cells');
      chans = r.ok ? r.j.chans || [] : [];
      chanList.replaceChildren(...chans.map((c) => {
        const o = el('option', { value: c.key, text: (c.dev && c.dev !== c.name ? c.dev + ' / ' : '') + c.name, draggable: true });
        o.addEventListener('dragstart', (ev) => ev.dataTransfer.setData('text/plain', c.key));
        return o;
      }));
    }
  }

  async function open(name) {
    current = name;
    nameIn.value = name;
    symbols = [];
    const r = await get('/api/maps/open?' + new URLSearchParams({ name }));
    if (!r.ok) return say(msg, r);
    bg.hidden = !r.j.bg;
    bg.src = r.j.bg ? '/api/maps/bg?' + new URLSearchParams({ name, t: String(Date.now()) }) : '';
    canvas.classList.toggle('nobg', !r.j.bg);
    if (r.j.pf) {
      try {
        const pf = JSON.parse(r.j.pf);
        for (const s of (pf.symbols || []).slice(0, 256))
          if (/^[0-9A-Fa-f]{32}$/.test(s.guid) && Number.isInteger(s.port))
            symbols.push({ key: s.guid + ':' + s.port, x: Number(s.x) || 0, y: Number(s.y) || 0 });
      } catch (e) { /* not our diagram: shown empty */ }
    }
    renderSymbols();
    say(msg, r);
  }

  function showList(j, pick) {
    const names = j.maps || [];
    list.replaceChildren(...names.map((n) => el('option', { value: n, text: n })));
    if (pick && names.includes(pick)) { list.value = pick; open(pick); }
  }
  list.addEventListener('change', () => open(list.value));

  async function change(op) {
    const name = nameIn.value;
    let r;
    if (op === 'add') r = await post('/api/maps', { op, name });
    else if (!current) return;
    else if (op === 'rename') r = await post('/api/maps', { op, name: current, new: name });
    else {
      if (!confirm('删除后将无法恢复，你确定要删除吗？')) return;
      r = await post('/api/maps', { op, name: current });
    }
    if (r.ok) {
      if (op === 'del') { current = ''; symbols = []; renderSymbols(); bg.hidden = true; }
      showList(r.j, op === 'del' ? '' : name);
    }
    say(msg, r);
  }

  async function setPicture() {
    const f = bgFile.files[0];
    if (!current || !f) return;
    const r = await post('/api/maps/bg?' + new URLSearchParams({ name: current }), null, await f.arrayBuffer());
    if (r.ok) await open(current);
    say(msg, r);
  }

  async function save() {
    if (!current) return;
    const syms = symbols.map((s) => s.key + ':' + s.x + ':' + s.y).join(',');
    say(msg, await post('/api/maps/save', { name: current, syms }));
  }

  tool('电子地图', 'toolMap', async () => {
    d.hidden = false;
    msg.textContent = '';
    const r = await get('/api/maps');
    if (r.ok) showList(r.j, current);
    say(msg, r);
  });
})();
