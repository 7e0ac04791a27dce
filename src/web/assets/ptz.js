// The live panel's cell controls (after live.js): PTZ of the cell's camera
// for users with the PTZ right, fullscreen of a cell or of the whole grid,
// and a snapshot of the cell's current frame.
//
// PTZ: a move starts when its button is pressed (or an arrow key goes down
// while the cell is selected) and stops when it is released, when the
// pointer leaves or is cancelled, when the cell's live socket ends or the
// camera changes, and when the page is hidden or left. Commands go to the
// server one after another (a stop never overtakes its start).
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const live = window.dozivoLive;
  if (!live) return;
  const PTZ_RIGHT = '1,8';
  const mayPtz = () => typeof window.mayDo === 'function' && window.mayDo(PTZ_RIGHT);

  const ARROWS = [
    ['upleft', '↖', '左上'], ['up', '↑', '上'], ['upright', '↗', '右上'],
    ['left', '←', '左'], null, ['right', '→', '右'],
    ['downleft', '↙', '左下'], ['down', '↓', '下'], ['downright', '↘', '右下'],
  ];
  const LENS = [
    ['变倍', ['zoomout', '−', '变倍缩小'], ['zoomin', '+', '变倍放大']],
    ['聚焦', ['focusnear', '近', '聚焦近'], ['focusfar', '远', '聚焦远']],
    ['光圈', ['irisclose', '关', '光圈关小'], ['irisopen', '开', '光圈开大']],
  ];
  const KEYS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };

  // ----- requests: in order, one at a time ---------------------------------
  let chain = Promise.resolve();
  function request(path, fields, keepalive) {
    const headers = { 'X-Dozivo': '1', 'Content-Type': 'application/x-www-form-urlencoded' };
    // eslint-disable-next-line no-undef -- the session of app.js
    if (typeof me !== 'undefined' && me) headers['X-CSRF-Token'] = me.csrf;
    const body = new URLSearchParams(fields).toString();
    const go = () => fetch(path, { method: 'POST', headers, body, credentials: 'same-origin', keepalive: !!keepalive });
    if (keepalive) return go();
    const p = chain.then(go);
    chain = p.catch(() => {});
    return p;
  }

  // What each cell's controls need: its player and the move running now.
  const cells = new Map();  // cell element -> state
  function playerOf(cell) { return live.players.find((p) => p.cell === cell); }

  function note(state, text) {
    state.msg.textContent = text || '';
    clearTimeout(state.msgTimer);
    if (text) state.msgTimer = setTimeout(() => { state.msg.textContent = ''; }, 4000);
  }

  async function answer(state, r) {
    if (!r) return note(state, '云台命令未发出');
    if (r.ok) return note(state, '');
    const j = await r.json().catch(() => ({}));
    note(state, j.text || ('云台命令被拒绝 (' + r.status + ')'));
    // The right was withdrawn meanwhile: the page follows.
    if (r.status === 403 && window.refreshRights) window.refreshRights().then(syncAll);
  }

  function speedOf(state) { return state.speed ? state.speed.value : '5'; }

  function startMove(state, move) {
    const p = playerOf(state.cell);
    if (!p || !p.vdid || !mayPtz()) return;
    if (state.moving) stopMove(state);
    state.moving = { move, vdid: p.vdid, speed: speedOf(state) };
    state.cell.classList.add('ptzMoving');
    request('/api/ptz', { vdid: p.vdid, move, action: 'start', speed: state.moving.speed })
      .then((r) => answer(state, r), () => answer(state, null));
  }

  function stopMove(state, keepalive) {
    const m = state.moving;
    if (!m) return;
    state.moving = null;
    state.cell.classList.remove('ptzMoving');
    request('/api/ptz', { vdid: m.vdid, move: m.move, action: 'stop', speed: m.speed }, keepalive)
      .then((r) => answer(state, r), () => answer(state, null));
  }

  function stopAll(keepalive) { for (const s of cells.values()) stopMove(s, keepalive); }

  // ----- presets ------------------------------------------------------------
  async function loadPresets(state) {
    const p = playerOf(state.cell);
    if (!p || !p.vdid) return;
    state.presetsOf = p.vdid;
    const sel = state.presetList;
    sel.replaceChildren(new Option('读取中…', ''));
    const r = await request('/api/ptz/presets', { vdid: p.vdid }).catch(() => null);
    const j = r ? await r.json().catch(() => ({})) : {};
    sel.replaceChildren();
    if (!r || !r.ok) {
      sel.append(new Option('无预置位', ''));
      return note(state, j.text || '预置位读取失败');
    }
    if (!j.presets.length) sel.append(new Option('无预置位', ''));
    for (const x of j.presets) sel.append(new Option(x.index + ' ' + x.name, String(x.index)));
    if (j.presets.length) state.presetNo.value = String(j.presets[0].index);
  }

  function preset(state, op) {
    const p = playerOf(state.cell);
    if (!p || !p.vdid) return;
    const index = state.presetNo.value;
    if (op === 'set' && !confirm('把当前位置设为预置位 ' + index + '？')) return;
    request('/api/ptz/preset', { vdid: p.vdid, op, index }).then((r) => answer(state, r), () => answer(state, null));
  }

  // ----- building the controls ---------------------------------------------
  function button(cls, text, title) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.title = title;
    return b;
  }

  function moveButton(state, [move, text, title]) {
    const b = button('ptzMove', text, title);
    b.dataset.move = move;
    b.addEventListener('pointerdown', (ev) => { if (ev.button === 0) startMove(state, move); });
    for (const e of ['pointerup', 'pointerleave', 'pointercancel']) b.addEventListener(e, () => stopMove(state));
    b.addEventListener('contextmenu', (ev) => ev.preventDefault());
    return b;
  }

  function buildPad(state) {
    const pad = document.createElement('div');
    pad.className = 'ptzPad';
    const dirs = document.createElement('div');
    dirs.className = 'ptzDirs';
    for (const a of ARROWS) dirs.append(a ? moveButton(state, a) : document.createElement('span'));
    const lens = document.createElement('div');
    lens.className = 'ptzLens';
    for (const [name, minus, plus] of LENS) {
      const label = document.createElement('span');
      label.textContent = name;
      lens.append(moveButton(state, minus), label, moveButton(state, plus));
    }
    const speed = document.createElement('label');
    speed.className = 'ptzSpeed';
    speed.textContent = '速度 ';
    state.speed = document.createElement('input');
    Object.assign(state.speed, { type: 'range', min: '1', max: '10', value: '5', title: '云台速度' });
    speed.append(state.speed);
    const presets = document.createElement('div');
    presets.className = 'ptzPresets';
    state.presetList = document.createElement('select');
    state.presetList.title = '预置位列表';
    state.presetList.append(new Option('预置位', ''));
    state.presetList.addEventListener('focus', () => {
      const p = playerOf(state.cell);
      if (p && p.vdid && state.presetsOf !== p.vdid) loadPresets(state);
    });
    state.presetList.addEventListener('change', () => { if (state.presetList.value) state.presetNo.value = state.presetList.value; });
    state.presetNo = document.createElement('input');
    Object.assign(state.presetNo, { type: 'number', min: '1', max: '255', value: '1', title: '预置位号' });
    const go = button('ptzGoto', '转到', '转到预置位');
    go.addEventListener('click', () => preset(state, 'goto'));
    const set = button('ptzSet', '设置', '把当前位置设为预置位');
    set.addEventListener('click', () => preset(state, 'set'));
    const reload = button('ptzReload', '↻', '重新读取预置位');
    reload.addEventListener('click', () => loadPresets(state));
    presets.append(state.presetList, reload, state.presetNo, go, set);
    pad.append(dirs, lens, speed, presets);
    // Clicks here are the controls', not the cell's (a double click stops the cell).
    pad.addEventListener('dblclick', (ev) => ev.stopPropagation());
    return pad;
  }

  function attach(cell) {
    if (cells.has(cell)) return;
    const state = { cell, moving: null, pad: null, presetsOf: null };
    cells.set(cell, state);
    const tools = document.createElement('div');
    tools.className = 'cellTools';
    const full = button('cellFull', '全屏', '本画面全屏 / 退出全屏');
    full.addEventListener('click', (ev) => { ev.stopPropagation(); toggleFullscreen(cell); });
    const shot = button('cellShot', '截图', '保存当前画面 (PNG)');
    shot.addEventListener('click', (ev) => { ev.stopPropagation(); snapshot(state); });
    tools.append(shot, full);
    tools.addEventListener('dblclick', (ev) => ev.stopPropagation());
    state.msg = document.createElement('span');
    state.msg.className = 'ptzMsg';
    cell.append(tools, state.msg);
    // The cell's socket ended or its camera changed: a move must not go on unseen.
    cell.addEventListener('liveclosed', () => stopMove(state));
    cell.addEventListener('pointerenter', () => sync(state));
    sync(state);
  }

  // The PTZ controls exist only for a session with the PTZ right and a
  // cell that plays something.
  function sync(state) {
    const p = playerOf(state.cell);
    const want = mayPtz();
    if (want && !state.pad) {
      state.pad = buildPad(state);
      state.cell.append(state.pad);
    } else if (!want && state.pad) {
      stopMove(state);
      state.pad.remove();
      state.pad = null;
    }
    state.cell.classList.toggle('ptzOn', want && !!(p && p.vdid));
  }
  function syncAll() {
    for (const [cell, s] of cells) {
      if (!cell.isConnected) { stopMove(s); cells.delete(cell); continue; }
      sync(s);
    }
    for (const c of $('liveGrid').querySelectorAll('.liveCell')) attach(c);
  }

  // ----- fullscreen and snapshot ---------------------------------------------
  function toggleFullscreen(el) {
    if (document.fullscreenElement) return document.exitFullscreen().catch(() => {});
    if (el.requestFullscreen) el.requestFullscreen().catch(() => {});
  }

  function stamp(d) {
    const two = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + '_' + two(d.getHours()) + two(d.getMinutes()) +
      two(d.getSeconds());
  }

  // The frame as shown now, at the stream's own size.
  function snapshot(state) {
    const p = playerOf(state.cell);
    const v = p && p.video;
    if (!v || !p.vdid || !v.videoWidth) return note(state, '没有画面，无法截图');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    c.getContext('2d').drawImage(v, 0, 0, c.width, c.height);
    const name = String(p.name || p.vdid).replace(/[\\/:*?"<>|\s]+/g, '_').slice(0, 80);
    c.toBlob((blob) => {
      if (!blob) return note(state, '截图失败');
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = name + '_' + stamp(new Date()) + '.png';
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 30000);
    }, 'image/png');
  }

  const gridFull = button('gridFull', '全屏', '整个画面分割全屏 / 退出全屏');
  gridFull.addEventListener('click', () => toggleFullscreen($('liveGrid')));
  $('liveClose').before(gridFull);

  // ----- keyboard: the selected cell's camera -------------------------------
  let keyMove = null;
  function typing(t) { return t && (t.isContentEditable || /^(INPUT|SELECT|TEXTAREA)$/.test(t.tagName)); }
  document.addEventListener('keydown', (ev) => {
    const move = KEYS[ev.key];
    if (!move || $('live').hidden || typing(ev.target) || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const cell = $('liveGrid').querySelector('.liveCell.picked');
    const state = cell && cells.get(cell);
    const p = cell && playerOf(cell);
    if (!state || !p || !p.vdid || !mayPtz()) return;
    ev.preventDefault();
    if (ev.repeat || (keyMove && keyMove.key === ev.key)) return;
    keyMove = { key: ev.key, state };
    startMove(state, move);
  });
  document.addEventListener('keyup', (ev) => {
    if (!keyMove || keyMove.key !== ev.key) return;
    const { state } = keyMove;
    keyMove = null;
    stopMove(state);
  });

  // A page that loses focus or goes away leaves no camera moving.
  window.addEventListener('blur', () => { keyMove = null; stopAll(false); });
  document.addEventListener('visibilitychange', () => { if (document.hidden) { keyMove = null; stopAll(false); } });
  window.addEventListener('pagehide', () => stopAll(true));

  new MutationObserver(syncAll).observe($('liveGrid'), { childList: true });
  setInterval(syncAll, 1000);
  syncAll();
  window.dozivoPtz = { cells, stopAll };
})();
