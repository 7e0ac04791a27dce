// The "Sip级联" tab: the superior platforms from RIZurUp (never their
// passwords) with the state each client reports live, "添加", a row's "修改"
// and "删除" (stored, and the platform's client started, restarted or
// stopped at once), the SIP-id page (every channel's SIP id and where it
// came from, a channel's assignment, the last check's table), a row's
// "推送报警" (a test alarm in the platform's alarm subscription), and the SIP
// message echo. Uses app.js's $, post, header and showLogin. Every text
// from the server goes in through textContent.
'use strict';

(() => {
  let rows = null;        // RIZurUp rows from /api/sip; null: not loaded yet
  let states = new Map(); // row id -> {on, text}, from the pushed state
  let loading = false;
  let editing = null;     // the row id "修改" opened the form for; null: adding

  const msg = (text, error) => {
    $('sipMsg').className = error ? 'error' : '';
    $('sipMsg').textContent = text || '';
  };

  // Rebuilt only when the rows or their states changed: the state is pushed
  // every second, and a click on a row's button must find its row still there.
  let drawn = null;
  function draw() {
    const key = JSON.stringify([rows, [...states.entries()]]);
    if (key === drawn) return;
    drawn = key;
    const table = $('sipList');
    const checked = new Set([...table.querySelectorAll('input[type=checkbox]:checked')].map((c) => c.value));
    const tbody = document.createElement('tbody');
    for (const r of rows || []) {
      const tr = document.createElement('tr');
      tr.dataset.index = String(r.index);
      const pick = document.createElement('td');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = String(r.index);
      box.checked = checked.has(box.value);
      box.setAttribute('aria-label', '选择 ' + r.name);
      pick.appendChild(box);
      tr.appendChild(pick);
      // The password column never carries the password.
      for (const v of [String(r.index), r.name, r.ip, String(r.port), r.sipId, r.user, '******', String(r.localport)]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      const st = states.get(r.index);
      const td = document.createElement('td');
      td.className = 'sipState ' + (st && st.on ? 'sipOn' : 'sipOff');
      td.textContent = st ? st.text : '未启动';
      tr.appendChild(td);
      const act = document.createElement('td');
      const alarm = document.createElement('button');
      alarm.type = 'button';
      alarm.className = 'sipAlarm';
      alarm.textContent = '推送报警';
      alarm.title = '向该上级平台推送一条测试报警（按其报警订阅的地址和类型）';
      alarm.addEventListener('click', () => pushAlarm(r.index, alarm));
      act.appendChild(alarm);
      const edit = document.createElement('button');
      edit.type = 'button';
      edit.className = 'sipEdit';
      edit.textContent = '修改';
      edit.addEventListener('click', () => openForm(r));
      act.appendChild(edit);
      tr.appendChild(act);
      tbody.appendChild(tr);
    }
    table.replaceChildren(header(table), tbody);
  }

  async function reply(r) {
    const j = await r.json().catch(() => ({}));
    if (r.status === 401) { showLogin(''); return false; }
    if (r.ok && j.rows) {
      rows = j.rows;
      $('sipEcho').checked = !!j.echo;
      draw();
    } else if (rows === null) {
      rows = [];  // not readable (no right): the pushes do not ask again
      draw();
    }
    msg(j.text || (r.ok ? '' : '操作失败 (' + r.status + ')'), !r.ok);
    return r.ok;
  }

  async function load() {
    if (loading) return;
    loading = true;
    try {
      await reply(await fetch('/api/sip', { credentials: 'same-origin' }));
    } catch (e) {
      msg('连接失败', true);
    } finally {
      loading = false;
    }
  }

  // "推送报警" on a row: the server says whether the notice went out.
  async function pushAlarm(index, button) {
    button.disabled = true;
    try {
      const r = await post('/api/sip/alarm', new URLSearchParams({ id: String(index) }).toString());
      if (r.status === 401) return showLogin('');
      const j = await r.json().catch(() => ({}));
      msg(j.text || (r.ok ? '' : '操作失败 (' + r.status + ')'), !r.ok);
    } catch (e) {
      msg('连接失败', true);
    } finally {
      button.disabled = false;
    }
  }

  // Called by app.js with the pushed state's "sip" part.
  window.sipRender = (s) => {
    states = new Map((s.states || []).map((x) => [x.index, x]));
    $('sipEcho').checked = !!s.echo;
    if (rows === null) load(); else draw();
  };

  // The form adds a row, or changes the one given (its password left
  // empty keeps the stored one).
  function openForm(r) {
    editing = r ? r.index : null;
    const set = { sipName: r ? r.name : '', sipIp: r ? r.ip : '', sipPort: r ? String(r.port) : '5060',
      sipSipId: r ? r.sipId : '', sipLocal: r ? String(r.localport) : '5060', sipUser: r ? r.user : '', sipPass: '' };
    for (const [id, v] of Object.entries(set)) $(id).value = v;
    $('sipPass').placeholder = r ? '不修改请留空' : '';
    $('sipForm').hidden = false;
    msg('');
    $('sipName').focus();
  }
  $('sipAdd').addEventListener('click', () => openForm(null));
  $('sipCancel').addEventListener('click', () => { $('sipForm').hidden = true; });

  $('sipForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = new URLSearchParams();
    for (const k of ['name', 'ip', 'port', 'sipid', 'localport', 'user', 'pass']) f.set(k, $('sipForm').elements[k].value);
    // The entry dialog's own check; the server checks again.
    for (const [k, v] of f) {
      if (k === 'pass' && editing !== null) continue;
      if ((k === 'pass' ? v : v.trim()) === '') return msg('信息填充不完整，请重新输入！', true);
    }
    if (editing !== null) f.set('id', String(editing));
    $('sipOk').disabled = true;
    try {
      if (await reply(await post(editing !== null ? '/api/sip/update' : '/api/sip', f.toString()))) {
        $('sipForm').hidden = true;
        $('sipPass').value = '';
      }
    } catch (e) {
      msg('连接失败', true);
    } finally {
      $('sipOk').disabled = false;
    }
  });

  $('sipDelete').addEventListener('click', async () => {
    const ids = [...$('sipList').querySelectorAll('input[type=checkbox]:checked')].map((c) => c.value);
    if (ids.length === 0) return msg('请选择要删除的上级平台。', true);
    if (!window.confirm('删除后将无法恢复，你确定要删除吗？')) return;
    try {
      await reply(await post('/api/sip/delete', new URLSearchParams({ ids: ids.join(',') }).toString()));
    } catch (e) {
      msg('连接失败', true);
    }
  });

  $('sipEcho').addEventListener('change', async () => {
    const on = $('sipEcho').checked;
    try {
      const r = await post('/api/sip/echo', new URLSearchParams({ on: on ? '1' : '0' }).toString());
      if (r.status === 401) return showLogin('');
      if (!r.ok) { $('sipEcho').checked = !on; msg('操作失败 (' + r.status + ')', true); }
    } catch (e) {
      $('sipEcho').checked = !on;
      msg('连接失败', true);
    }
  });

  // "推目录": to the one checked platform, or to every platform when none
  // is checked; the progress is polled while the push runs.
  const pushShow = (p) => {
    const to = p.index >= 0 ? '平台 ' + p.index + '：' : '';
    $('sipPushState').textContent = p.running ? '正在推送目录… ' + to + p.sent + '/' + p.total : (p.text || '');
    $('sipPush').disabled = !!p.running;
  };
  async function pushPoll() {
    try {
      const r = await fetch('/api/sip/push', { credentials: 'same-origin' });
      if (r.status === 401) return showLogin('');
      const p = await r.json();
      pushShow(p);
      if (p.running) setTimeout(pushPoll, 1000);
    } catch (e) {
      $('sipPush').disabled = false;
    }
  }
  $('sipPush').addEventListener('click', async () => {
    const ids = [...$('sipList').querySelectorAll('input[type=checkbox]:checked')].map((c) => c.value);
    if (ids.length > 1) return msg('请只选择一个上级平台，或不选以推送到全部。', true);
    const f = new URLSearchParams();
    if (ids.length === 1) f.set('id', ids[0]);
    try {
      const r = await post('/api/sip/push', f.toString());
      if (r.status === 401) return showLogin('');
      const p = await r.json().catch(() => ({}));
      msg(r.ok ? '' : p.refused || p.text || '操作失败 (' + r.status + ')', !r.ok);
      if (typeof p.running === 'boolean') pushShow(p);
      if (r.ok) setTimeout(pushPoll, 500);
    } catch (e) {
      msg('连接失败', true);
    }
  });

  // The running media sessions, read every 2 s while the tab is shown.
  async function mediaPoll() {
    if ($('sip').hidden) return;
    try {
      const r = await fetch('/api/sip/media', { credentials: 'same-origin' });
      if (r.status === 401) return showLogin('');
      const j = await r.json().catch(() => ({}));
      const tbody = document.createElement('tbody');
      for (const m of j.sessions || []) {
        const tr = document.createElement('tr');
        for (const v of [String(m.index), m.camera, m.dest, String(m.packets), String(m.bytes), String(m.rtcpAge)]) {
          const td = document.createElement('td');
          td.textContent = v;
          tr.appendChild(td);
        }
        tbody.appendChild(tr);
      }
      const table = $('sipMedia');
      table.replaceChildren(header(table), tbody);
    } catch (e) {
      // the next poll tries again
    }
  }
  setInterval(mediaPoll, 2000);

  // The SIP-id page: 100 channels a page.
  const kPage = 100;
  let sipIdOffset = 0;
  const sourceText = { database: '数据库', file: '文件', 'file-over-database': '文件（覆盖数据库）', missing: '缺失' };
  const cell = (tr, text) => {
    const td = document.createElement('td');
    td.textContent = text;
    tr.appendChild(td);
    return td;
  };
  async function sipIdLoad() {
    try {
      const r = await fetch('/api/sipids?offset=' + sipIdOffset + '&limit=' + kPage, { credentials: 'same-origin' });
      if (r.status === 401) return showLogin('');
      const j = await r.json().catch(() => ({}));
      if (!r.ok) { $('sipIdMsg').textContent = j.text || '读取失败 (' + r.status + ')'; return; }
      const tbody = document.createElement('tbody');
      for (const x of j.rows || []) {
        const tr = document.createElement('tr');
        tr.dataset.vdid = x.vdid;
        cell(tr, x.vdid);
        cell(tr, x.name);
        const input = document.createElement('input');
        input.value = x.sipId;
        input.maxLength = 20;
        input.className = 'sipIdValue';
        input.setAttribute('aria-label', 'SIPID ' + x.vdid);
        cell(tr, '').appendChild(input);
        const src = cell(tr, sourceText[x.source] || x.source);
        src.className = 'sipIdSource';
        const save = document.createElement('button');
        save.type = 'button';
        save.className = 'sipIdSave';
        save.textContent = '保存';
        save.addEventListener('click', () => sipIdAssign(x.vdid, input.value.trim()));
        cell(tr, '').appendChild(save);
        tbody.appendChild(tr);
      }
      const table = $('sipIdList');
      table.replaceChildren(header(table), tbody);
      const last = Math.min(j.total, j.offset + (j.rows || []).length);
      $('sipIdRange').textContent = (j.total ? (j.offset + 1) + '-' + last : '0') + ' / ' + j.total +
        '（有SIPID：' + j.withSipId + '）';
      $('sipIdPrev').disabled = j.offset === 0;
      $('sipIdNext').disabled = last >= j.total;
      const cb = document.createElement('tbody');
      for (const x of j.check || []) {
        const tr = document.createElement('tr');
        for (const v of [x.name, x.vdid, x.sipId]) cell(tr, v);
        cb.appendChild(tr);
      }
      $('sipCheckList').replaceChildren(header($('sipCheckList')), cb);
      $('sipCheckSummary').textContent = '共 ' + j.checkTotal + ' 条，查找不到SIPID设备数：' + j.checkMissing;
    } catch (e) {
      $('sipIdMsg').textContent = '连接失败';
    }
  }
  async function sipIdAssign(vdid, sipId) {
    try {
      const r = await post('/api/sipids/assign', new URLSearchParams({ vdid, sipid: sipId }).toString());
      if (r.status === 401) return showLogin('');
      const j = await r.json().catch(() => ({}));
      $('sipIdMsg').className = r.ok ? '' : 'error';
      $('sipIdMsg').textContent = j.text || (r.ok ? '' : '操作失败 (' + r.status + ')');
      if (r.ok) sipIdLoad();
    } catch (e) {
      $('sipIdMsg').textContent = '连接失败';
    }
  }
  $('sipIdPrev').addEventListener('click', () => { sipIdOffset = Math.max(0, sipIdOffset - kPage); sipIdLoad(); });
  $('sipIdNext').addEventListener('click', () => { sipIdOffset += kPage; sipIdLoad(); });
  $('sipIdReload').addEventListener('click', sipIdLoad);

  // Rows are read again whenever the tab is opened.
  document.querySelector('#tabs button[data-tab="sip"]').addEventListener('click', sipIdLoad);
  document.querySelector('#tabs button[data-tab="sip"]').addEventListener('click', load);
  document.querySelector('#tabs button[data-tab="sip"]').addEventListener('click', () => setTimeout(mediaPoll, 0));
})();
