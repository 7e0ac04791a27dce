// "API令牌": the logged-in user's tokens for scripts (/api/v1 with
// "Authorization: Bearer"). A new token's text is shown here once; the
// server keeps only its hash, so the list names tokens by their prefix.
'use strict';

(() => {
  const { el, get, post, say, tool, dialog, table, rows } = dz;
  const d = dialog('tokensDlg', 'API令牌');
  const msg = el('p', { id: 'tokensMsg', role: 'status' });
  const list = table('tokenList', ['名称', '前缀', '创建时间', '最后使用']);
  const name = el('input', { id: 'tokenName', maxLength: 50, placeholder: '例如：巡检脚本' });
  const shown = el('input', { id: 'tokenText', readOnly: true, size: 72 });
  const once = el('div', { id: 'tokenOnce', hidden: true },
    el('p', { text: '新令牌如下，只显示这一次，请立即复制保存：' }), shown);
  let tokens = [], sel = -1;

  d.append(list,
    el('div', { cls: 'form' }, el('label', {}, '名称', name),
      el('button', { type: 'button', id: 'tokenCreate', text: '创建', on: { click: () => create() } }),
      el('button', { type: 'button', id: 'tokenRevoke', text: '撤销', on: { click: () => revoke() } })),
    once, msg);

  function render() {
    rows(list, tokens, (t) => [t.name, t.prefix + '…', t.created, t.lastUsed || '从未使用'], sel,
      (i) => { sel = i; render(); });
  }
  async function load() {
    const r = await get('/api/tokens');
    if (r.ok) tokens = r.j.tokens || [];
    sel = Math.min(sel, tokens.length - 1);
    render();
    return r;
  }
  async function create() {
    const r = await post('/api/tokens', { name: name.value.trim() });
    if (r.ok) {
      shown.value = r.j.token;
      once.hidden = false;
      shown.select();
      name.value = '';
      await load();
    }
    say(msg, r, '令牌已创建。');
  }
  async function revoke() {
    const t = tokens[sel];
    if (!t) { msg.className = 'error'; msg.textContent = '请选择一个令牌。'; return; }
    const r = await post('/api/tokens/delete', { id: String(t.id) });
    if (r.ok) { sel = -1; await load(); }
    say(msg, r, '令牌已撤销。');
  }

  tool('API令牌', 'toolTokens', async () => {
    d.hidden = false;
    once.hidden = true;
    shown.value = '';
    msg.textContent = '';
    say(msg, await load());
  });
})();
