// Operator console page: login, then the live view of the console model
// over a WebSocket. Plain script, no build step. Every text from the server
// goes in through textContent, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
let me = null;          // {user, csrf, rights}
let socket = null;
let retry = 0;
let clearedAt = -1;     // log serial when the operator cleared the box
let last = null;        // last state from the server
let restartFrom = null; // start time before "重启服务", until a new one shows

// A state-changing request: same origin, with the custom header and the
// session's CSRF token.
async function post(path, body) {
  const headers = { 'X-Dozivo': '1', 'Content-Type': 'application/x-www-form-urlencoded' };
  if (me) headers['X-CSRF-Token'] = me.csrf;
  return fetch(path, { method: 'POST', headers, body: body || '', credentials: 'same-origin' });
}

// Later pages register their toolbar buttons here.
function addToolButton(text, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.addEventListener('click', onClick);
  $('toolbar').appendChild(b);
  return b;
}
window.addToolButton = addToolButton;
// post, showLogin and header are globals of this script; settings.js uses them.
window.tableHeader = (t) => header(t);

function showLogin(message) {
  me = null;
  if (socket) { socket.onclose = null; socket.close(); socket = null; }
  $('main').hidden = true;
  $('settings').hidden = true;
  $('exitDlg').hidden = true;
  $('login').hidden = false;
  $('loginError').textContent = message || '';
  $('loginPass').value = '';
  $('loginPass').focus();
}

function showMain() {
  $('login').hidden = true;
  $('main').hidden = false;
  $('who').textContent = me.user;
  applyRights(document);
  connect();
}

// ----- rights: what the session may do decides what the page offers --------
// An element with data-needs="block,right" (several joined by '|': any of
// them) belongs to an action that needs that right of the rights tree. A
// toolbar button without it is hidden; any other control is disabled, with
// the right's name as its hint. The server checks every request anyway.
function rightName(block, right) {
  const b = ((me && me.blocks) || [])[block];
  return b ? b.name + ' - ' + (b.rights[right] || '') : '';
}
function mayDo(needs) {
  return !!me && needs.split('|').some((one) => {
    const [b, r] = one.split(',').map(Number);
    return (me.rights || '')[b * 20 + r] === '1';
  });
}
function applyRight(e) {
  const needs = e.dataset.needs;
  const ok = mayDo(needs);
  if (e.closest('#toolbar')) { e.hidden = !ok; return; }
  if (e.dataset.hint === undefined) e.dataset.hint = e.title || '';
  e.disabled = !ok;
  const names = needs.split('|').map((one) => rightName(...one.split(',').map(Number))).filter((n) => n);
  e.title = ok ? e.dataset.hint : '需要权限：' + names.join(' 或 ');
}
function applyRights(root) {
  if (root.dataset && root.dataset.needs) applyRight(root);
  if (root.querySelectorAll) for (const e of root.querySelectorAll('[data-needs]')) applyRight(e);
}
window.mayDo = mayDo;
// Controls the pages build later (dialogs, lists) follow the same rule.
new MutationObserver((list) => {
  if (!me) return;
  for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) applyRights(n);
}).observe(document.body, { childList: true, subtree: true });
// The session's rights now (a saved change of its group reaches the page).
async function refreshMe() {
  const r = await fetch('/api/me', { credentials: 'same-origin' }).catch(() => null);
  if (r && r.ok) { me = await r.json(); applyRights(document); }
  return r;
}
window.refreshRights = refreshMe;

async function checkSession() {
  const r = await fetch('/api/me', { credentials: 'same-origin' });
  if (r.ok) { me = await r.json(); showMain(); } else { showLogin(''); }
}

$('loginForm').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  $('loginOk').disabled = true;
  $('loginError').textContent = '';
  try {
    const body = new URLSearchParams({ user: $('loginUser').value, pass: $('loginPass').value });
    const r = await post('/api/login', body.toString());
    const j = await r.json().catch(() => ({}));
    if (r.ok) { me = j; showMain(); } else { showLogin(j.text || ('登录失败 (' + r.status + ')')); }
  } catch (e) {
    showLogin('连接失败');
  } finally {
    $('loginOk').disabled = false;
  }
});

$('logout').addEventListener('click', async () => {
  await post('/api/logout').catch(() => {});
  showLogin('');
});

for (const tab of document.querySelectorAll('#tabs button')) {
  tab.addEventListener('click', () => {
    for (const t of document.querySelectorAll('#tabs button')) {
      const on = t === tab;
      t.setAttribute('aria-selected', on ? 'true' : 'false');
      $(t.dataset.tab).hidden = !on;
    }
  });
}

// The log box: the lines of the chosen level and more severe ones that
// contain the search text (both filters work on the page's copy).
const LEVELS = ['error', 'warn', 'info', 'debug'];
let shownLog = '';
function renderLog(m) {
  let lines = m.log || [];
  if (clearedAt >= 0) {
    const fresh = m.logSerial - clearedAt;
    lines = fresh <= 0 ? [] : lines.slice(Math.max(0, lines.length - fresh));
  }
  const upTo = LEVELS.indexOf($('logLevel').value);
  const needle = $('logFilter').value.toLowerCase();
  lines = lines.filter((l) => LEVELS.indexOf(l.level) <= upTo && (!needle || l.text.toLowerCase().includes(needle)));
  const box = $('logBox');
  const key = lines.map((l) => l.level + ' ' + l.text).join('\n');
  if (key === shownLog) return;  // a selection in an unchanged log stays
  shownLog = key;
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  box.replaceChildren(...lines.map((l) => {
    const d = document.createElement('div');
    d.className = 'line ' + l.level;
    d.dataset.level = l.level;
    d.textContent = l.text;
    return d;
  }));
  if (atEnd) box.scrollTop = box.scrollHeight;
}
$('logLevel').addEventListener('change', () => { if (last) renderLog(last); });
$('logFilter').addEventListener('input', () => { if (last) renderLog(last); });

$('logBox').addEventListener('dblclick', () => {
  if (last) clearedAt = last.logSerial;
  $('logBox').textContent = '';
  shownLog = '';
});

function connect() {
  const proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
  socket = new WebSocket(proto + location.host + '/ws');
  socket.onopen = () => { retry = 0; $('link').textContent = '已连接'; $('link').className = ''; };
  socket.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.type === 'state') render(m);
  };
  socket.onclose = async () => {
    socket = null;
    $('link').textContent = '连接中断';
    $('link').className = 'down';
    // The session may have ended (logout elsewhere, expiry): ask first. A
    // restart keeps it; while the server is down the fetch fails and the
    // socket is tried again.
    const r = await refreshMe();
    if (r && r.status === 401) return showLogin('');
    retry = Math.min(retry + 1, 5);
    setTimeout(() => { if (me && !socket) connect(); }, 500 * retry);
  };
}

function header(table) {
  const tr = document.createElement('tr');
  for (const c of table.dataset.cols.split(',')) {
    const th = document.createElement('th');
    th.textContent = c;
    tr.appendChild(th);
  }
  const thead = document.createElement('thead');
  thead.appendChild(tr);
  return thead;
}

// rows: [{t, i, e, c:[...], k:[...]}] depth-first into table rows. The state
// is pushed every second; the rows are rebuilt only when they changed, so a
// click (whose press and release must land on the same row), a selection or a
// hover is not lost to a rebuild that would show the same thing.
const shownTrees = new WeakMap();
function fillTree(table, rows) {
  const key = JSON.stringify(rows);
  if (shownTrees.get(table) === key) return;
  shownTrees.set(table, key);
  const tbody = document.createElement('tbody');
  const ncols = table.dataset.cols.split(',').length;
  const walk = (list, depth) => {
    for (const r of list) {
      const tr = document.createElement('tr');
      if (!r.e) tr.className = 'off';
      // A channel: live.js plays it and records.js searches its recordings on a click.
      if (r.v) { tr.dataset.vdid = r.v; tr.classList.add('playable'); }
      const td = document.createElement('td');
      td.className = 'obj l' + Math.min(depth, 3);
      const img = document.createElement('span');
      img.className = 'img i' + r.i;
      td.appendChild(img);
      td.appendChild(document.createTextNode(r.t));
      tr.appendChild(td);
      for (let i = 1; i < ncols; i++) {
        const c = document.createElement('td');
        c.textContent = r.c[i - 1] || '';
        tr.appendChild(c);
      }
      tbody.appendChild(tr);
      walk(r.k || [], depth + 1);
    }
  };
  walk(rows, 0);
  table.replaceChildren(header(table), tbody);
}

// Later pages follow the pushed state here (e.g. the stage for "启动服务").
const stateListeners = [];
window.onConsoleState = (f) => stateListeners.push(f);

function render(m) {
  last = m;
  for (const f of stateListeners) f(m);
  document.title = m.title;
  $('title').textContent = m.title;
  fillTree($('cam'), m.cam || []);
  fillTree($('in'), m.in || []);
  fillTree($('out'), m.out || []);
  $('sipAbsent').hidden = !m.sip.absent;
  $('sipList').hidden = !!m.sip.absent;
  if (!m.sip.absent && window.sipRender) window.sipRender(m.sip);
  renderLog(m);
  const notes = $('notes');
  notes.replaceChildren(...(m.notes || []).slice(-5).map((t) => {
    const d = document.createElement('div');
    d.textContent = t;
    return d;
  }));
  // "等待重启": saved for the next start, not in force yet.
  const pending = m.pending || [];
  $('pendingBadge').hidden = pending.length === 0;
  $('pendingBadge').title = pending.join('\n');
  const list = pending.join('；');
  if ($('pendingList').textContent !== list) $('pendingList').textContent = list;
  $('waitPanel').hidden = !(m.stage === 'starting' || m.stage === 'waiting');
  $('stageNote').hidden = m.stage !== 'nonode';
  $('started').textContent = '程序启动于：' + m.start;
  if (restartFrom !== null && m.start !== restartFrom) {
    restartFrom = null;
    $('toolMsg').className = '';
    $('toolMsg').textContent = '服务器已重启。';
  }
  const s = m.status;
  $('sampler').textContent = 'CPU ' + s.cpu + '%  内存 ' + s.mem + '%  网络 ↓' + s.rx + ' KB/s ↑' + s.tx + ' KB/s';
}

// ----- system settings: its pages are settings.js ---------------------------
const toolSettings = addToolButton('系统设置', () => { if (window.openSettings) window.openSettings(); });
toolSettings.id = 'toolSettings';
toolSettings.dataset.needs = '0,0';

// ----- restart: the orderly stop, then the server starts again in place -----
// The session survives it: the socket reconnects by itself and the status
// bar shows the new start time.
const toolRestart = addToolButton('重启服务', async () => {
  if (!confirm('重启服务：服务器按顺序停止后立即重新启动，期间所有连接中断。确定重启吗？')) return;
  toolRestart.disabled = true;
  try {
    const r = await post('/api/restart');
    const j = await r.json().catch(() => ({}));
    if (r.status === 401) return showLogin('');
    $('toolMsg').className = r.ok ? '' : 'error';
    $('toolMsg').textContent = j.text || ('操作失败 (' + r.status + ')');
    if (r.ok) restartFrom = last ? last.start : '';
  } catch (e) {
    $('toolMsg').className = 'error';
    $('toolMsg').textContent = '连接失败';
  } finally {
    toolRestart.disabled = false;
  }
});
toolRestart.id = 'toolRestart';
toolRestart.dataset.needs = '0,2';

// ----- exit: the server's orderly shut-down after a login -------------------
addToolButton('退出', () => {
  $('exitDlg').hidden = false;
  $('exitMsg').textContent = '';
  $('exitPass').value = '';
  $('exitPass').focus();
}).id = 'toolExit';

$('exitCancel').addEventListener('click', () => { $('exitDlg').hidden = true; });

$('exitForm').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  $('exitOk').disabled = true;
  try {
    const f = new URLSearchParams({ user: $('exitUser').value, pass: $('exitPass').value });
    const r = await post('/api/exit', f.toString());
    const j = await r.json().catch(() => ({}));
    if (r.status === 401 && !j.text) return showLogin('');
    $('exitMsg').className = r.ok ? '' : 'error';
    $('exitMsg').textContent = j.text || ('操作失败 (' + r.status + ')');
  } catch (e) {
    $('exitMsg').className = 'error';
    $('exitMsg').textContent = '连接失败';
  } finally {
    $('exitPass').value = '';
    $('exitOk').disabled = false;
  }
});

// The waiting panel's "取消": the server runs the second stage now.
$('waitCancel').addEventListener('click', async () => {
  $('waitCancel').disabled = true;
  try {
    const r = await post('/api/stage');
    const j = await r.json().catch(() => ({}));
    if (r.status === 401) return showLogin('');
    $('waitMsg').textContent = r.ok ? '' : (j.text || ('操作失败 (' + r.status + ')'));
  } catch (e) {
    $('waitMsg').textContent = '连接失败';
  } finally {
    $('waitCancel').disabled = false;
  }
});

checkSession().catch(() => showLogin('连接失败'));
