// The "Sip级联" tab: the superior platforms from RIZurUp (never their
// passwords) with the state each client reports live, "添加" and "删除"
// (stored at once, used by the cascade from its next start), a row's
// "推送报警" (a test alarm in the platform's alarm subscription), and the SIP
// message echo. Uses app.js's $, post, header and showLogin. Every text
// from the server goes in through textContent.
'use strict';

(() => {
  let rows = null;        // RIZurUp rows from /api/sip; null: not loaded yet
  let states = new Map(); // row id -> {on, text}, from the pushed state
  let loading = false;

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

  $('sipAdd').addEventListener('click', () => {
    $('sipForm').hidden = false;
    msg('');
    $('sipName').focus();
  });
  $('sipCancel').addEventListener('click', () => { $('sipForm').hidden = true; });

  $('sipForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = new URLSearchParams();
    for (const k of ['name', 'ip', 'port', 'sipid', 'localport', 'user', 'pass']) f.set(k, $('sipForm').elements[k].value);
    // The entry dialog's own check; the server checks again.
    for (const [k, v] of f) {
      if ((k === 'pass' ? v : v.trim()) === '') return msg('信息填充不完整，请重新输入！', true);
    }
    $('sipOk').disabled = true;
    try {
      if (await reply(await post('/api/sip', f.toString()))) {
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

  // Rows are read again whenever the tab is opened.
  document.querySelector('#tabs button[data-tab="sip"]').addEventListener('click', load);
  document.querySelector('#tabs button[data-tab="sip"]').addEventListener('click', () => setTimeout(mediaPoll, 0));
})();
