// The TV-wall view ("电视墙"): the decoder outputs with the camera each shows,
// the screens, the scenes, and a station's actions on them. The wall part of
// the pushed state keeps it live; the cameras to choose from are read when
// it opens. Every action is a request the server checks like the station's
// command (right, CSRF token). Texts go in through textContent only.
'use strict';

(() => {
  const { el, get, post, say, tool, dialog, table, rows } = window.dz;
  const d = dialog('wallDlg', '电视墙');
  const msg = el('p', { id: 'wallMsg', role: 'status' });
  const absent = el('p', { id: 'wallAbsent', cls: 'hint', text: '此服务器没有电视墙（未配置解码器或下级服务器）。', hidden: true });
  const cam = el('select', { id: 'wallCam' });
  const outs = table('wallOutputs', ['输出', '服务器', '摄像机', '状态', '']);
  const screens = el('div', { id: 'wallScreens', cls: 'wallGrid' });
  const screenSel = el('select', { id: 'wallScreen' });
  const screenOut = el('select', { id: 'wallScreenOut' });
  const scenes = table('wallScenes', ['场景', '窗口数', '']);
  const sceneName = el('input', { id: 'wallSceneName', maxLength: 24, placeholder: '场景名称' });
  let wall = null;

  const act = async (what, form) => {
    const r = await post('/api/tvwall/' + what, form);
    say(msg, r, '已发送。');
    return r;
  };
  // Every action of the wall needs the TV-wall control right (app.js disables them without).
  const button = (text, cls, onClick) => el('button', { type: 'button', text, cls, 'data-needs': '4,1', on: { click: onClick } });

  const render = (w) => {
    wall = w;
    absent.hidden = !!(w && w.present);
    if (!w || !w.present) return;
    rows(outs, w.outputs, (o) => [String(o.n), o.server ? '下级 ' + o.server + ' #' + o.idx : '本机',
      o.vdid ? (o.cam || o.vdid) : '—', o.vdid ? (o.on === 1 ? '在线' : (o.on === 0 ? '离线' : '')) : '空闲', ''], -1, () => {});
    // The action cells: show the chosen camera there, or clear it.
    [...outs.tBodies[0].rows].forEach((tr, i) => {
      const o = w.outputs[i];
      tr.dataset.out = String(o.n);
      tr.cells[4].replaceChildren(
        button('显示', 'wallShow', () => act('show', { out: o.n, vdid: cam.value })),
        button('清除', 'wallClear', () => act('clear', { out: o.n })));
    });
    const keep = [screenOut.value, screenSel.value];
    screenOut.replaceChildren(el('option', { value: '-1', text: '无' }),
      ...w.outputs.map((o) => el('option', { value: String(o.n), text: '输出 ' + o.n })));
    if (keep[0]) screenOut.value = keep[0];
    const n = Math.max(1, Math.min(128, (w.rows || 1) * (w.cols || 1)));
    screenSel.replaceChildren(...Array.from({ length: 128 }, (_, s) => el('option', { value: String(s), text: '屏幕 ' + s })));
    if (keep[1]) screenSel.value = keep[1];
    screens.style.gridTemplateColumns = 'repeat(' + Math.max(1, Math.min(16, w.cols || 1)) + ', 1fr)';
    screens.replaceChildren(...Array.from({ length: n }, (_, s) => {
      const o = w.screens[s];
      const shown = o >= 0 ? w.outputs.find((x) => x.n === o) : null;
      return el('div', { cls: 'wallCell' + (o >= 0 ? ' linked' : ''), 'data-screen': String(s),
        text: s + ': ' + (o >= 0 ? '输出 ' + o + (shown && shown.vdid ? ' ' + (shown.cam || shown.vdid) : '') : '—') });
    }));
    rows(scenes, w.scenes, (s) => [s.name, String(s.windows), ''], -1, () => {});
    [...scenes.tBodies[0].rows].forEach((tr, i) => {
      const s = w.scenes[i];
      tr.dataset.scene = String(s.id);
      tr.cells[2].replaceChildren(
        button('调用', 'sceneDo', () => act('scene-do', { id: s.id })),
        button('删除', 'sceneDel', () => { if (confirm('删除后将无法恢复，你确定要删除吗？')) act('scene-del', { id: s.id }); }));
    });
  };

  const open = async () => {
    d.hidden = false;
    msg.textContent = '';
    const r = await get('/api/tvwall');
    if (!r.ok) return say(msg, r);
    const pick = cam.value;
    cam.replaceChildren(...(r.j.cameras || []).map((c) =>
      el('option', { value: c.vdid, text: (c.name || c.vdid) + (c.on ? '' : '（离线）') })));
    if (pick) cam.value = pick;
    render(r.j.wall);
  };

  const link = button('关联', '', () => act('screen', { screen: screenSel.value, out: screenOut.value }));
  link.id = 'wallLink';
  d.append(absent,
    el('div', { cls: 'wallBar' }, el('label', {}, '摄像机 ', cam),
      button('全部清除', '', () => act('clear', { out: -1 })), msg),
    el('h3', { text: '解码器输出' }), outs,
    el('h3', { text: '屏幕' }), screens,
    el('div', { cls: 'wallBar' }, screenSel, screenOut, link),
    el('h3', { text: '场景' }), scenes,
    el('div', { cls: 'wallBar' }, sceneName,
      el('button', { type: 'button', id: 'wallSceneSave', text: '保存当前画面为场景', 'data-needs': '4,1', on: { click: () => {
        // The current wall: each screen whose output shows a camera.
        const entries = [];
        if (wall && wall.present)
          wall.screens.forEach((o, s) => {
            const shown = o >= 0 ? wall.outputs.find((x) => x.n === o) : null;
            if (shown && shown.vdid) entries.push(s + '=' + shown.vdid);
          });
        act('scene-save', { name: sceneName.value, entries: entries.join(',') });
      } } })));
  tool('电视墙', 'toolWall', open);
  window.onConsoleState((m) => { if (!d.hidden && m.wall) render(m.wall); });
})();
