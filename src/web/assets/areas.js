// "区域/群组": the catalog cells, the channels each holds (moved in from the
// device tree by drag and drop, or by selecting and "加入"), and channel
// names. The server stores every change at once; the SIP catalog is built
// from these tables at start, so it changes with the next start.
'use strict';

(() => {
  const { el, get, post, say, tool, dialog } = dz;
  const d = dialog('areasDlg', '区域群组设置');
  const msg = el('p', { id: 'areasMsg', role: 'status' });
  const note = el('p', { id: 'areasNote', cls: 'hint' });
  const cellTree = el('ul', { id: 'cellTree', cls: 'celltree' });
  const name = el('input', { id: 'cellName', maxLength: 32 });
  const camList = el('select', { id: 'cellCams', size: 10, multiple: true });
  const chanList = el('select', { id: 'chanTree', size: 14, multiple: true });
  const chanName = el('input', { id: 'chanName', maxLength: 50 });
  let cells = [], chans = [], sel = 0, held = [];

  // right: 'block,right' the action needs (app.js disables it without).
  const btn = (id, text, fn, right) => el('button', { type: 'button', id, text, on: { click: fn }, ...(right ? { 'data-needs': right } : {}) });
  d.append(note,
    el('div', { cls: 'cols' },
      el('div', {}, el('h3', { text: '群组' }), cellTree),
      el('div', {}, el('label', {}, '群组名称', name), el('h3', { text: '包含摄像机' }), camList,
        el('div', { cls: 'form' },
          btn('cellAdd', '添加', () => change('add'), '0,0'), btn('cellApply', '修改', () => change('edit'), '0,0'),
          btn('cellClear', '清除', () => { name.value = ''; held = []; renderCams(); }),
          btn('cellDel', '删除', () => change('del'), '0,0'), btn('camOut', '移出', () => {
            const out = new Set([...camList.selectedOptions].map((o) => o.value));
            held = held.filter((k) => !out.has(k));
            renderCams();
          }))),
      el('div', {}, el('h3', { text: '设备' }), chanList,
        el('div', { cls: 'form' }, btn('camIn', '加入', () => addKeys([...chanList.selectedOptions].map((o) => o.value))),
          el('label', {}, '通道名称', chanName), btn('chanRename', '修改', () => rename(), '1,0')))),
    msg);

  // Channels dropped from the device list join the cell's list.
  camList.addEventListener('dragover', (ev) => ev.preventDefault());
  camList.addEventListener('drop', (ev) => {
    ev.preventDefault();
    addKeys((ev.dataTransfer.getData('text/plain') || '').split('\n').filter(Boolean));
  });
  chanList.addEventListener('change', () => {
    const c = chans.find((x) => x.key === chanList.value);
    if (c) chanName.value = c.name;
  });

  const chanText = (key) => {
    const c = chans.find((x) => x.key === key);
    return c ? (c.dev && c.dev !== c.name ? c.dev + ' / ' : '') + c.name : key;
  };
  function addKeys(keys) {
    for (const k of keys) if (k && !held.includes(k)) held.push(k);
    renderCams();
  }
  function renderCams() {
    camList.replaceChildren(...held.map((k) => el('option', { value: k, text: chanText(k) })));
  }
  function renderChans() {
    chanList.replaceChildren(...chans.map((c) => {
      const o = el('option', { value: c.key, text: (c.dev && c.dev !== c.name ? c.dev + ' / ' : '') + c.name,
        draggable: true });
      o.addEventListener('dragstart', (ev) => {
        const keys = [...chanList.selectedOptions].map((x) => x.value);
        ev.dataTransfer.setData('text/plain', (keys.includes(c.key) ? keys : [c.key]).join('\n'));
      });
      return o;
    }));
  }
  function renderTree() {
    const item = (id, text, kids) => {
      const li = el('li', {}, el('span', { text, cls: id === sel ? 'sel' : '', 'data-cell': String(id),
        on: { click: () => pick(id) } }));
      if (kids.length) li.appendChild(el('ul', {}, ...kids));
      return li;
    };
    const build = (parent, depth) => depth > 32 ? [] : cells.filter((c) => c.parent === parent)
      .map((c) => item(c.id, c.name, build(c.id, depth + 1)));
    cellTree.replaceChildren(item(0, '(根)', build(0, 0)));
  }
  function pick(id) {
    sel = id;
    const c = cells.find((x) => x.id === id);
    name.value = c ? c.name : '';
    held = c ? [...c.cams] : [];
    renderTree();
    renderCams();
  }
  function load(j) {
    cells = j.cells || [];
    chans = j.chans || [];
    note.textContent = j.note || '';
    if (sel && !cells.some((c) => c.id === sel)) sel = 0;
    renderTree();
    renderChans();
    renderCams();
  }

  async function change(op) {
    if (op !== 'del' && !name.value.trim()) {
      msg.className = 'error';
      msg.textContent = '群组名称不能为空。';
      return;
    }
    if (op !== 'add' && sel === 0) { msg.className = 'error'; msg.textContent = '请先选择群组。'; return; }
    if (op === 'del' && !confirm('删除后将无法恢复，你确定要删除吗？')) return;
    const r = await post('/api/cells', { op, id: String(sel), name: name.value, cams: held.join(',') });
    if (r.ok) {
      if (op === 'add') sel = r.j.id;
      load(r.j);
      pick(op === 'del' ? 0 : sel);
    }
    say(msg, r);
  }

  async function rename() {
    const key = chanList.value;
    if (!key) return;
    const r = await post('/api/channel', { key, name: chanName.value });
    if (r.ok) {
      const c = chans.find((x) => x.key === key);
      if (c) c.name = r.j.name;
      renderChans();
      renderCams();
      chanList.value = key;
    }
    say(msg, r);
  }

  tool('区域/群组', 'toolAreas', async () => {
    d.hidden = false;
    msg.textContent = '';
    const r = await get('/api/cells');
    if (r.ok) load(r.j);
    say(msg, r);
  });
  // Shown to users who may change something here (app.js).
  document.getElementById('toolAreas').dataset.needs = '0,0|1,0';
})();
