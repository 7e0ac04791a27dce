// Helpers of the administration pages (users, areas, maps): dialogs built
// in script, requests with the session's CSRF token, toolbar buttons in
// the main window's order. Texts go in through textContent only.
'use strict';

const dz = (() => {
  const el = (tag, props, ...kids) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'text') e.textContent = v;
      else if (k === 'cls') e.className = v;
      else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
      else if (k in e && k !== 'list') e[k] = v;
      else e.setAttribute(k, v);
    }
    for (const k of kids) if (k != null) e.appendChild(typeof k === 'string' ? document.createTextNode(k) : k);
    return e;
  };
  const csrf = async () => {
    const r = await fetch('/api/me', { credentials: 'same-origin' });
    return r.ok ? (await r.json()).csrf : '';
  };
  // A JSON answer as {status, ok, j}; a lost session goes back to the login.
  const answer = async (r) => {
    const j = await r.json().catch(() => ({}));
    if (r.status === 401) location.reload();
    return { status: r.status, ok: r.ok, j };
  };
  const get = async (path) => answer(await fetch(path, { credentials: 'same-origin' }));
  const post = async (path, form, raw) => {
    const headers = { 'X-Dozivo': '1', 'X-CSRF-Token': await csrf() };
    let body = raw;
    if (!raw) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      body = new URLSearchParams(form || {}).toString();
    } else {
      headers['Content-Type'] = 'application/octet-stream';
    }
    return answer(await fetch(path, { method: 'POST', headers, body, credentials: 'same-origin' }));
  };
  const say = (node, res, fallback) => {
    node.className = res.ok ? '' : 'error';
    node.textContent = (res.j && res.j.text) || (res.ok ? (fallback || '') : '操作失败 (' + res.status + ')');
  };
  // The main window's toolbar order: these pages go before "退出".
  const tool = (text, id, onClick) => {
    const b = el('button', { type: 'button', text, id, on: { click: onClick } });
    const exit = document.getElementById('toolExit');
    document.getElementById('toolbar').insertBefore(b, exit);
    return b;
  };
  const dialogs = [];
  const dialog = (id, title) => {
    const d = el('section', { id, cls: 'dialog admin', hidden: true },
      el('h2', { text: title }),
      el('button', { type: 'button', cls: 'close', text: '关闭', on: { click: () => { d.hidden = true; } } }));
    document.getElementById('logBox').before(d);
    dialogs.push(d);
    return d;
  };
  // Leaving the main window (logout, lost session) closes these pages.
  new MutationObserver(() => {
    if (document.getElementById('main').hidden) for (const d of dialogs) d.hidden = true;
  }).observe(document.getElementById('main'), { attributes: true, attributeFilter: ['hidden'] });
  const table = (id, cols) => el('table', { id, cls: 'tree pick' }, el('thead', {},
    el('tr', {}, ...cols.map((c) => el('th', { text: c })))), el('tbody'));
  const rows = (tbl, list, cells, selected, onPick) => {
    const tbody = el('tbody');
    list.forEach((item, i) => {
      const tr = el('tr', { on: { click: () => onPick(i) } }, ...cells(item, i).map((t) => el('td', { text: t })));
      if (i === selected) tr.className = 'sel';
      tbody.appendChild(tr);
    });
    tbl.replaceChild(tbody, tbl.tBodies[0]);
  };
  const hasRight = async (block, right) => {
    const r = await fetch('/api/me', { credentials: 'same-origin' });
    if (!r.ok) return false;
    const m = await r.json();
    return (m.rights || '')[block * 20 + right] === '1';
  };
  return { el, get, post, say, tool, dialog, table, rows, hasRight };
})();
window.dz = dz;
