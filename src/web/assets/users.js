// "用户设置": groups with the rights tree, users. Edits collect on the page
// and "保存" hands them to the server one by one, in order; the server checks
// the right of each (groups: block 5 right 0, users: block 5 right 1).
// Passwords are write-only: the server never sends one.
'use strict';

(() => {
  const { el, get, post, say, tool, dialog, table, rows } = dz;
  const RIGHTS = 256;
  const d = dialog('usersDlg', '用户设置');
  const msg = el('p', { id: 'usersMsg', role: 'status' });
  const groupList = table('groupList', ['名称', '描述']);
  const userList = table('userList', ['名称', '所属组', '描述']);
  const tree = el('div', { id: 'rightsTree', cls: 'rights' });
  const gName = el('input', { id: 'groupName', maxLength: 50 });
  const gNote = el('input', { id: 'groupNote', maxLength: 256 });
  const uName = el('input', { id: 'userName', maxLength: 20 });
  const uPass = el('input', { id: 'userPass', type: 'password', maxLength: 20, autocomplete: 'new-password' });
  const uNote = el('input', { id: 'userNote', maxLength: 256 });
  const uGroup = el('select', { id: 'userGroup' });
  let blocks = [], groups = [], users = [], gSel = -1, uSel = -1;

  // right: 'block,right' the action needs (app.js disables it without).
  const btn = (id, text, fn, right) => el('button', { type: 'button', id, text, on: { click: fn }, ...(right ? { 'data-needs': right } : {}) });
  d.append(
    el('div', { cls: 'cols' },
      el('div', {}, el('h3', { text: '用户组' }), groupList,
        el('div', { cls: 'form' }, el('label', {}, '名称', gName), el('label', {}, '描述', gNote),
          btn('groupAdd', '添加', () => groupAdd(), '5,0'), btn('groupEdit', '修改', () => groupEdit(), '5,0'),
          btn('groupDel', '删除', () => groupDel(), '5,0'), btn('groupSave', '保存', () => save('groups'), '5,0'))),
      el('div', {}, el('h3', { text: '权限' }), tree),
      el('div', {}, el('h3', { text: '用户' }), userList,
        el('div', { cls: 'form' }, el('label', {}, '名称', uName), el('label', {}, '密码', uPass),
          el('label', {}, '描述', uNote), el('label', {}, '所属组', uGroup),
          btn('userAdd', '添加', () => userAdd(), '5,1'), btn('userEdit', '修改', () => userEdit(), '5,1'),
          btn('userDel', '删除', () => userDel(), '5,1'), btn('userSave', '保存', () => save('users'), '5,1')))),
    msg);

  const groupName = (id) => (groups.find((g) => g.id === id) || {}).name || '';
  const shownGroups = () => groups.filter((g) => g.op !== 'del');
  const shownUsers = () => users.filter((u) => u.op !== 'del');

  function render() {
    const gs = shownGroups(), us = shownUsers();
    rows(groupList, gs, (g) => [g.name + (g.op ? ' *' : ''), g.note], gSel, (i) => { gSel = i; pickGroup(); });
    // The first user's group shows as "admin".
    rows(userList, us, (u, i) => [u.name + (u.op ? ' *' : ''), i === 0 && users[0] === u ? 'admin' : groupName(u.group), u.note],
      uSel, (i) => { uSel = i; pickUser(); });
    uGroup.replaceChildren(...groups.filter((g) => g.id >= 0 && g.op !== 'del')
      .map((g) => el('option', { value: String(g.id), text: g.name })));
    if (us[uSel]) uGroup.value = String(us[uSel].group);
    renderTree();
  }

  // One top node per block, below it one node per right; ticking a block
  // sets all of its rights. The first group's rights cannot change.
  function renderTree() {
    const g = shownGroups()[gSel];
    const locked = !g || groups.indexOf(g) === 0;
    tree.replaceChildren(...blocks.map((b, bi) => {
      const all = b.rights.every((_, r) => g && g.rights[bi * 20 + r] === '1');
      const top = el('input', { type: 'checkbox', checked: all, disabled: locked,
        on: { change: (ev) => { b.rights.forEach((_, r) => setRight(g, bi * 20 + r, ev.target.checked)); renderTree(); } } });
      return el('div', { cls: 'block' }, el('label', {}, top, b.name),
        ...b.rights.map((name, r) => el('label', { cls: 'right' },
          el('input', { type: 'checkbox', checked: !!g && g.rights[bi * 20 + r] === '1', disabled: locked,
            'data-right': String(bi * 20 + r),
            on: { change: (ev) => { setRight(g, bi * 20 + r, ev.target.checked); renderTree(); } } }), name)));
    }));
  }

  function setRight(g, p, on) {
    g.rights = g.rights.slice(0, p) + (on ? '1' : '0') + g.rights.slice(p + 1);
    if (!g.op) g.op = 'edit';
    render();
  }

  function pickGroup() {
    const g = shownGroups()[gSel];
    gName.value = g ? g.name : '';
    gNote.value = g ? g.note : '';
    render();
  }
  function pickUser() {
    const u = shownUsers()[uSel];
    uName.value = u ? u.name : '';
    uNote.value = u ? u.note : '';
    uPass.value = '';
    if (u) uGroup.value = String(u.group);
    render();
  }

  function groupAdd() {
    groups.push({ id: -1, name: gName.value, note: gNote.value, rights: '0'.repeat(RIGHTS), op: 'add' });
    gSel = shownGroups().length - 1;
    render();
  }
  function groupEdit() {
    const g = shownGroups()[gSel];
    if (!g) return;
    g.name = gName.value;
    g.note = gNote.value;
    if (!g.op) g.op = 'edit';
    render();
  }
  function groupDel() {
    const g = shownGroups()[gSel];
    if (!g) return;
    if (g.op === 'add') groups.splice(groups.indexOf(g), 1); else g.op = 'del';
    gSel = -1;
    render();
  }
  function userAdd() {
    if (!uName.value.trim()) { msg.className = 'error'; msg.textContent = '请输入用户名'; return; }
    users.push({ id: -1, name: uName.value, note: uNote.value || '无', pass: uPass.value,
      group: Number(uGroup.value), op: 'add' });
    uPass.value = '';
    uSel = shownUsers().length - 1;
    render();
  }
  function userEdit() {
    const u = shownUsers()[uSel];
    if (!u) return;
    if (!uName.value.trim()) { msg.className = 'error'; msg.textContent = '请输入用户名'; return; }
    Object.assign(u, { name: uName.value, note: uNote.value || '无', group: Number(uGroup.value) });
    if (uPass.value) u.pass = uPass.value;
    uPass.value = '';
    if (!u.op) u.op = 'edit';
    render();
  }
  function userDel() {
    const u = shownUsers()[uSel];
    if (!u) return;
    if (u.op === 'add') users.splice(users.indexOf(u), 1); else u.op = 'del';
    uSel = -1;
    render();
  }

  // "保存": each pending entry, in order; the first refusal stops the rest.
  async function save(kind) {
    const list = kind === 'groups' ? groups : users;
    let res = null;
    for (const e of list.filter((x) => x.op)) {
      const form = kind === 'groups'
        ? { op: e.op, id: String(e.id), name: e.name, note: e.note, rights: e.rights }
        : { op: e.op, id: String(e.id), name: e.name, note: e.note, pass: e.pass || '', group: String(e.group) };
      res = await post(kind === 'groups' ? '/api/groups' : '/api/users', form);
      delete e.pass;
      if (!res.ok) break;
      e.op = '';
    }
    if (!res) return;
    if (res.ok) load(res.j); else render();
    say(msg, res);
  }

  function load(j) {
    blocks = j.blocks || [];
    groups = (j.groups || []).map((g) => ({ ...g, rights: (g.rights + '0'.repeat(RIGHTS)).slice(0, RIGHTS), op: '' }));
    users = (j.users || []).map((u) => ({ ...u, op: '' }));
    gSel = Math.min(gSel, groups.length - 1);
    uSel = Math.min(uSel, users.length - 1);
    render();
  }

  tool('用户设置', 'toolUsers', async () => {
    d.hidden = false;
    msg.textContent = '';
    const r = await get('/api/users');
    if (r.ok) load(r.j);
    say(msg, r);
  });
  // Shown to users who may change something here (app.js).
  document.getElementById('toolUsers').dataset.needs = '5,0|5,1';
})();
