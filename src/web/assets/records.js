// Recording search in the camera tree's context: click a channel row, give
// a time range and a recording type, list what its device found, and copy a
// file's replay address (the "/record/" address the replay server plays).
// The clipboard needs a secure page; the address is always also shown in a
// text field, selected, to copy by hand. Texts from the server go in through
// textContent or value, never as markup.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const pad = (n) => String(n).padStart(2, '0');
  const local = (d) => d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' +
    pad(d.getHours()) + ':' + pad(d.getMinutes());

  const panel = document.createElement('section');
  panel.id = 'recPanel';
  panel.hidden = true;
  panel.innerHTML =
    '<h2>录像查询 <span id="recCam"></span></h2>' +
    '<form id="recForm" autocomplete="off">' +
    '<label>开始时间 <input id="recFrom" type="datetime-local" step="1" required></label>' +
    '<label>结束时间 <input id="recTo" type="datetime-local" step="1" required></label>' +
    '<label>录像类型 <select id="recType"><option value="255">全部</option><option value="2">正常录像</option>' +
    '<option value="4">报警录像</option><option value="16">计划录像</option></select></label>' +
    '<button id="recSearch" type="submit">查询</button>' +
    '<button id="recClose" type="button">关闭</button>' +
    '<span id="recMsg" role="status"></span></form>' +
    '<table id="recList" class="tree" data-cols="序号,开始时间,结束时间,大小(MB),回放地址"></table>' +
    '<label>回放地址 <input id="recUrl" readonly placeholder="选择一个录像的“复制地址”"></label>';
  $('panes').after(panel);

  let selected = null;  // {vdid, name}
  const mark = () => {
    for (const tr of $('cam').querySelectorAll('tr.sel')) tr.classList.remove('sel');
    if (!selected) return;
    for (const tr of $('cam').querySelectorAll('tr[data-vdid]'))
      if (tr.dataset.vdid === selected.vdid) tr.classList.add('sel');
  };
  // The tree is rebuilt at every pushed state: the selection follows.
  new MutationObserver(mark).observe($('cam'), { childList: true });

  $('cam').addEventListener('click', (ev) => {
    const tr = ev.target.closest('tr[data-vdid]');
    if (!tr) return;
    const changed = !selected || selected.vdid !== tr.dataset.vdid;
    selected = { vdid: tr.dataset.vdid, name: tr.cells[0].textContent };
    $('recCam').textContent = selected.name + ' (' + selected.vdid + ')';
    if (changed) {
      $('recList').replaceChildren();
      $('recMsg').textContent = '';
      $('recUrl').value = '';
    }
    if (!$('recFrom').value) {
      const now = new Date();
      $('recFrom').value = local(new Date(now.getTime() - 3600 * 1000));
      $('recTo').value = local(now);
    }
    panel.hidden = false;
    mark();
  });

  $('recClose').addEventListener('click', () => {
    selected = null;
    panel.hidden = true;
    mark();
  });
  // Only with the camera tab.
  for (const tab of document.querySelectorAll('#tabs button'))
    tab.addEventListener('click', () => { panel.hidden = !selected || tab.dataset.tab !== 'cam'; });

  const copy = async (url) => {
    $('recUrl').value = url;
    $('recUrl').focus();
    $('recUrl').select();
    try {
      await navigator.clipboard.writeText(url);
      $('recMsg').textContent = '回放地址已复制。';
    } catch (e) {
      $('recMsg').textContent = '浏览器不允许写剪贴板：请从下面的文本框复制回放地址。';
    }
  };

  const list = (files) => {
    const tbody = document.createElement('tbody');
    for (const f of files) {
      const tr = document.createElement('tr');
      tr.dataset.index = String(f.index);
      for (const v of [String(f.index + 1), f.begin, f.end, String(f.size)]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'recCopy';
      b.textContent = '复制地址';
      b.title = f.url;
      b.addEventListener('click', () => copy(f.url));
      td.appendChild(b);
      tr.appendChild(td);
      tbody.appendChild(tr);
    }
    $('recList').replaceChildren(window.tableHeader($('recList')), tbody);
  };

  $('recForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!selected) return;
    $('recSearch').disabled = true;
    $('recMsg').textContent = '正在查询…';
    $('recList').replaceChildren();
    try {
      const body = new URLSearchParams({ vdid: selected.vdid, from: $('recFrom').value, to: $('recTo').value,
        type: $('recType').value });
      const r = await post('/api/records/search', body.toString());
      const j = await r.json().catch(() => ({}));
      if (r.status === 401) return showLogin('');
      if (!r.ok) {
        $('recMsg').textContent = j.text || ('查询失败 (' + r.status + ')');
        return;
      }
      list(j.files || []);
      // The players of the found files (replay.js).
      document.dispatchEvent(new CustomEvent('recordsfound', { detail: { vdid: selected.vdid, name: selected.name,
        from: $('recFrom').value, to: $('recTo').value, files: j.files || [] } }));
      $('recMsg').textContent = '找到 ' + (j.files || []).length + ' 个录像。';
    } catch (e) {
      $('recMsg').textContent = '连接失败';
    } finally {
      $('recSearch').disabled = false;
    }
  });
})();
