// The "联动" tab: the linkage control server's state (listening, peers
// allowed, counts), its settings and the last commands, read from
// /api/linkage every 2 s while the tab is shown. Uses app.js's $, header and
// showLogin. Every text from the server goes in through textContent.
'use strict';

(() => {
  function rows(table, list) {
    const tbody = document.createElement('tbody');
    for (const cells of list) {
      const tr = document.createElement('tr');
      for (const v of cells) {
        const td = document.createElement('td');
        td.textContent = String(v);
        tr.appendChild(td);
      }
      tbody.appendChild(tr);
    }
    table.replaceChildren(header(table), tbody);
  }

  function draw(j) {
    $('linkageState').textContent = j.listening
      ? '正在监听 ' + j.bind + ':' + j.port + '，已应答 ' + j.answered + ' 条，拒绝 ' + j.refused +
        ' 个连接，超长 ' + j.oversize + '，超时 ' + j.idle + '，繁忙 ' + j.busy
      : '未监听';
    rows($('linkageSettings'), [
      ['LinkageBind', j.bind || '(全部地址)'],
      ['ListenPort', j.port],
      ['LinkageAllow', (j.allow || []).join(' | ') || '(无)'],
      ['LinkageIdleSeconds', j.idleSeconds],
      ['MSIP:MSPort', j.noticeTarget || '(不发送状态通知)'],
      ['状态通知', '已发送 ' + j.noticesSent + '，等待 ' + j.noticesWaiting + '，丢弃 ' + j.noticesDropped],
      ['待停止录像', j.pendingStops],
    ]);
    rows($('linkageLast'), (j.last || []).slice().reverse().map((n) => [n.peer, n.variable, n.result < 0 ? '-' : n.result]));
  }

  async function load() {
    if ($('linkage').hidden) return;
    try {
      const r = await fetch('/api/linkage', { credentials: 'same-origin' });
      if (r.status === 401) return showLogin('');
      const j = await r.json().catch(() => ({}));
      if (r.ok) draw(j);
      else $('linkageState').textContent = j.text || ('读取失败 (' + r.status + ')');
    } catch (e) {
      $('linkageState').textContent = '连接失败';
    }
  }

  document.querySelector('#tabs button[data-tab=linkage]').addEventListener('click', load);
  setInterval(load, 2000);
})();
