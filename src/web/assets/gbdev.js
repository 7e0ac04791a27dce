// The "国标设备" page of the system settings: national-standard cameras and
// recorders that register with this server. A device that registers for the
// first time waits as "待接入" until it is accepted ("接入": it joins the
// tree and its catalog is asked) or refused ("拒绝": its REGISTERs are
// answered 403). "添加" enters a device before it registers; a row's "编辑"
// changes its name, own password and media transport; "目录" asks its
// catalog again; "删除" asks first. A row opens to list its channels.
// Every check is the server's; passwords are write-only. Uses app.js's post,
// showLogin and tableHeader; texts go in through textContent only.
'use strict';

(() => {
  const el = (id) => document.getElementById(id);
  const statuses = { pending: '待接入', accepted: '已接入', refused: '已拒绝' };
  const transports = { udp: 'UDP', 'tcp-passive': 'TCP 被动', 'tcp-active': 'TCP 主动' };
  let editing = null;  // the device the form changes; null: adding
  let open = '';       // the device whose channels are shown

  const say = (text, error) => {
    el('gbdevMsg').className = error ? 'error' : '';
    el('gbdevMsg').textContent = text || '';
  };

  // One call: its JSON (null when refused, the reason shown).
  async function call(method, path, body) {
    try {
      const r = method === 'GET' ? await fetch(path, { credentials: 'same-origin' }) : await window.post(path, body);
      const j = await r.json().catch(() => ({}));
      if (r.status === 401 && j.error === 'login') { window.showLogin(''); return null; }
      if (j.absent) showAbsent();
      say(j.text || (r.ok ? '' : '操作失败 (' + r.status + ')'), !r.ok);
      return r.ok ? j : null;
    } catch (e) {
      say('连接失败', true);
      return null;
    }
  }

  function showAbsent() {
    el('gbdevAbsent').hidden = false;
    for (const id of ['gbdevBar', 'gbdevList', 'gbdevForm', 'gbdevChans']) el(id).hidden = true;
  }

  function button(text, cls, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.dataset.needs = '0,0';
    b.addEventListener('click', (ev) => { ev.stopPropagation(); onClick(ev); });
    return b;
  }

  function cells(tr, values) {
    for (const v of values) {
      const td = document.createElement('td');
      td.textContent = v;
      tr.appendChild(td);
    }
  }

  function showChannels(d) {
    const tbody = document.createElement('tbody');
    for (const c of (d && d.channels) || []) {
      const tr = document.createElement('tr');
      cells(tr, [c.name, c.channelId, c.vdid, c.online ? '在线' : '离线', c.ptz ? '是' : '否']);
      tbody.appendChild(tr);
    }
    el('gbdevChanList').replaceChildren(window.tableHeader(el('gbdevChanList')), tbody);
    el('gbdevChanTitle').textContent = d ? (d.name || d.deviceId) + ' 的通道' : '';
    el('gbdevChans').hidden = !d;
  }

  function showDevices(j) {
    const tbody = document.createElement('tbody');
    let shown = null;
    for (const d of j.devices || []) {
      const tr = document.createElement('tr');
      tr.dataset.id = d.deviceId;
      const made = [d.manufacturer, d.model].filter((x) => x).join(' ');
      cells(tr, [d.name, d.deviceId, statuses[d.status] || d.status,
        d.status === 'refused' ? '' : (d.online ? '在线' : '离线'), d.address, made,
        transports[d.mediaTransport] || d.mediaTransport, String((d.channels || []).length), d.lastKeepalive]);
      tr.children[2].className = 'gbdevStatus ' + d.status;
      const act = document.createElement('td');
      if (d.status !== 'accepted') act.append(button('接入', 'gbdevAccept', () => act1('accept', d)));
      if (d.status !== 'refused') act.append(button('拒绝', 'gbdevRefuse', () => act1('refuse', d)));
      if (d.status === 'accepted') act.append(button('目录', 'gbdevRefresh', () => act1('refresh', d)));
      act.append(button('编辑', 'gbdevEdit', () => openForm(d)), button('删除', 'gbdevDelete', () => remove(d)));
      tr.appendChild(act);
      tr.addEventListener('click', () => {
        open = open === d.deviceId ? '' : d.deviceId;
        for (const o of tbody.children) o.classList.toggle('picked', o.dataset.id === open);
        showChannels(open ? d : null);
      });
      if (d.deviceId === open) {
        tr.classList.add('picked');
        shown = d;
      }
      tbody.appendChild(tr);
    }
    el('gbdevList').replaceChildren(window.tableHeader(el('gbdevList')), tbody);
    showChannels(shown);
  }

  async function load() {
    const j = await call('GET', '/api/gbdev');
    if (j) showDevices(j);
  }
  window.loadGbDevPage = () => {
    el('gbdevForm').hidden = true;
    load();
  };
  el('gbdevReload').addEventListener('click', load);

  async function act1(what, d) {
    const j = await call('POST', '/api/gbdev/' + what, new URLSearchParams({ id: d.deviceId }).toString());
    if (!j) return;
    const text = el('gbdevMsg').textContent;
    showDevices(j);
    say(text);
  }

  // ----- the form ----------------------------------------------------------
  function openForm(d) {
    editing = d || null;
    el('gbdevId').value = d ? d.deviceId : '';
    el('gbdevId').readOnly = !!d;
    el('gbdevName').value = d ? d.name : '';
    el('gbdevPass').value = '';
    el('gbdevPass').placeholder = d && d.hasPassword ? '不修改请留空' : '不填则用域密码';
    el('gbdevClearPass').checked = false;
    el('gbdevClearPassLabel').hidden = !(d && d.hasPassword);
    el('gbdevTransport').value = d ? d.mediaTransport : 'udp';
    el('gbdevForm').hidden = false;
    say('');
    (d ? el('gbdevName') : el('gbdevId')).focus();
  }
  el('gbdevAddOpen').addEventListener('click', () => openForm(null));
  el('gbdevCancel').addEventListener('click', () => { el('gbdevForm').hidden = true; });

  el('gbdevForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = new URLSearchParams();
    for (const k of ['id', 'name', 'pass', 'transport']) f.set(k, el('gbdevForm').elements[k].value);
    f.set('clearpass', el('gbdevClearPass').checked ? '1' : '0');
    el('gbdevOk').disabled = true;
    const j = await call('POST', editing ? '/api/gbdev/update' : '/api/gbdev', f.toString());
    el('gbdevOk').disabled = false;
    if (!j) return;
    const text = el('gbdevMsg').textContent;
    el('gbdevPass').value = '';
    el('gbdevForm').hidden = true;
    showDevices(j);
    say(text);
  });

  async function remove(d) {
    if (!window.confirm('删除国标设备“' + (d.name || d.deviceId) + '”？它将离开设备树；再次注册时重新待接入。')) return;
    const j = await call('POST', '/api/gbdev/delete', new URLSearchParams({ id: d.deviceId }).toString());
    if (!j) return;
    if (editing && editing.deviceId === d.deviceId) el('gbdevForm').hidden = true;
    if (open === d.deviceId) open = '';
    const text = el('gbdevMsg').textContent;
    showDevices(j);
    say(text);
  }
})();
