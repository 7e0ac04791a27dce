// Recordings in the live panel: "播放" on a file found by "录像查询" (or a
// click on the day view's bars) plays it in the selected cell of the live
// panel, over a WebSocket /replay/<name> carrying fragmented MP4 like a
// live cell. The cell has play, pause, 2×/4× fast, 1/2 slow, single frame
// and a timeline of the search window: a click there seeks (in the file
// playing) or plays the file found at that time. The page names a file only
// by the name the search answer gave it.
//
// Media time follows the recording's own time: fast and slow play the
// video at that rate; {"type":"time"} messages say which recording time a
// media time stands for (they change at a seek). Times are the recording's
// local times, kept as milliseconds read as UTC.
//
// Also here: the panels' sizes (record panel, live panel), kept per user in
// localStorage, so they never squeeze the trees away.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const KEEP_SECONDS = 20;
  const MAX_QUEUE = 400;
  const pad = (n) => String(n).padStart(2, '0');
  // "yyyy-mm-dd hh:MM:ss" <-> page milliseconds.
  const parseText = (t) => {
    const m = /^(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d)(?::(\d\d))?/.exec(t || '');
    return m ? Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) : NaN;
  };
  const text = (ms) => {
    const d = new Date(ms);
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' ' +
      pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds());
  };
  const compact = (ms) => text(ms).replace(/[-:]/g, '').replace(' ', 'T');

  // A strip from `from` to `to` (ms) with the files as bars; a click gives
  // the time under the pointer.
  function timeline(el, from, to, files, onPick) {
    el.replaceChildren();
    el.classList.add('replayLine');
    const span = Math.max(1, to - from);
    const pct = (ms) => Math.min(100, Math.max(0, (ms - from) / span * 100));
    const hours = span >= 6 * 3600e3;
    for (let h = 0; hours && h <= 24; h += 3) {
      const tick = document.createElement('span');
      tick.className = 'replayTick';
      tick.style.left = pct(from + h * 3600e3) + '%';
      tick.textContent = pad(h);
      el.appendChild(tick);
    }
    for (const f of files) {
      const bar = document.createElement('span');
      bar.className = 'replayBar';
      const a = pct(f.b), b = pct(f.e);
      bar.style.left = a + '%';
      bar.style.width = Math.max(0.2, b - a) + '%';
      bar.title = text(f.b) + ' – ' + text(f.e);
      el.appendChild(bar);
    }
    const cursor = document.createElement('span');
    cursor.className = 'replayCursor';
    cursor.hidden = true;
    el.appendChild(cursor);
    el.onclick = (ev) => {
      const r = el.getBoundingClientRect();
      onPick(from + (ev.clientX - r.left) / r.width * span);
    };
    return {
      set(ms) {
        cursor.hidden = !(ms >= from && ms <= to);
        cursor.style.left = pct(ms) + '%';
      },
    };
  }

  // What the last search found: {vdid, name, from, to, files: [{play, b, e, index}]}.
  let found = null;
  const fileAt = (ms) => found && found.files.find((f) => ms >= f.b && ms < f.e);

  class ReplayPlayer {
    constructor(cell, search, file, at) {
      this.cell = cell;
      this.search = search;
      this.frags = 0;
      this.notes = [];
      this.rate = 1;
      this.paused = false;
      this.ended = false;
      this.ui = document.createElement('div');
      this.ui.className = 'replayUi';
      this.video = document.createElement('video');
      this.video.className = 'replayVideo';
      this.video.muted = true;
      this.video.playsInline = true;
      const bar = document.createElement('div');
      bar.className = 'replayBarUi';
      const button = (label, title, fn) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = label;
        b.title = title;
        b.dataset.ctl = title;
        b.addEventListener('click', (ev) => { ev.stopPropagation(); fn(); });
        bar.appendChild(b);
        return b;
      };
      button('▶', '播放', () => this.play());
      button('❚❚', '暂停', () => this.pause());
      button('2×', '快进2倍', () => this.speed('fast 2', 2));
      button('4×', '快进4倍', () => this.speed('fast 4', 4));
      button('½', '慢放1/2', () => this.speed('slow 2', 0.5));
      button('⇥', '单帧', () => this.step());
      button('✕', '关闭', () => this.close());
      this.label = document.createElement('span');
      this.label.className = 'replayLabel';
      bar.appendChild(this.label);
      this.lineEl = document.createElement('div');
      this.lineEl.addEventListener('click', (ev) => ev.stopPropagation());
      this.line = timeline(this.lineEl, search.from, search.to, search.files, (ms) => this.pick(ms));
      this.ui.append(bar, this.lineEl);
      // A double click on the controls is two clicks, not "stop the cell".
      this.ui.addEventListener('dblclick', (ev) => ev.stopPropagation());
      this.onStop = () => this.close();
      cell.addEventListener('cellstop', this.onStop);
      cell.append(this.video, this.ui);
      cell.classList.add('replaying');
      this.timer = setInterval(() => this.watch(), 250);
      this.open(file, at);
    }

    open(file, at) {
      this.shut();
      this.file = file;
      this.ended = false;
      this.notes = [];
      this.queue = [];
      this.seekWanted = false;
      const proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
      const q = at && at > file.b ? '?at=' + compact(at) : '';
      const ws = new WebSocket(proto + location.host + '/replay/' + encodeURIComponent(file.play) + q);
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      this.opened = Date.now();
      this.frags = 0;
      this.show('连接中');
      ws.onmessage = (ev) => {
        if (typeof ev.data === 'string') {
          let m = null;
          try { m = JSON.parse(ev.data); } catch (e) { return; }
          if (!m) return;
          if (m.type === 'init') this.init(m);
          else if (m.type === 'time') this.note(m);
          else if (m.type === 'eof') { this.ended = true; this.show('录像结束'); }
          return;
        }
        if (!this.queue || this.queue.length >= MAX_QUEUE) return;
        this.queue.push(ev.data);
        this.frags++;
        this.pump();
      };
      ws.onclose = () => {
        if (this.ws !== ws) return;
        this.ws = null;
        if (!this.ended) this.show(this.frags ? '连接中断' : '无法回放（没有权限或录像已失效）');
      };
    }

    // Media time (s) from where the recording time `at` (ms) runs.
    note(m) {
      const n = { media: m.dts / 90000, at: m.at };
      this.notes.push(n);
      if (this.notes.length > 64) this.notes.shift();
      if (this.seekWanted) {
        this.seekWanted = false;
        this.jumpTo = n.media;
      }
    }

    // The recording time (ms) of the frame shown.
    position() {
      const t = this.video.currentTime;
      let n = null;
      for (const x of this.notes) if (x.media <= t + 0.001) n = x;
      return n ? n.at + (t - n.media) * 1000 : NaN;
    }

    init(m) {
      if (this.sb) return;
      const type = 'video/mp4; codecs="' + m.codec + '"';
      if (!window.MediaSource || !MediaSource.isTypeSupported(type)) {
        this.show('浏览器不支持 ' + m.codec);
        return;
      }
      const ms = new MediaSource();
      this.ms = ms;
      ms.addEventListener('sourceopen', () => {
        if (this.ms !== ms) return;
        this.sb = ms.addSourceBuffer(type);
        this.sb.addEventListener('updateend', () => this.pump());
        this.pump();
      }, { once: true });
      this.video.src = URL.createObjectURL(ms);
    }

    pump() {
      const sb = this.sb;
      if (!sb || sb.updating) return;
      const v = this.video, b = v.buffered;
      if (this.jumpTo !== undefined && b.length && b.end(b.length - 1) > this.jumpTo) {
        v.currentTime = this.jumpTo;
        this.jumpTo = undefined;
      }
      if (this.stepWanted && b.length) {
        const end = b.end(b.length - 1);
        if (end > this.stepFrom + 0.001) {
          this.stepWanted = false;
          v.currentTime = Math.max(b.start(b.length - 1), end - 0.001);
        }
      }
      if (!this.queue.length) return;
      if (b.length && v.currentTime - b.start(0) > KEEP_SECONDS * 1.5) {
        try { sb.remove(b.start(0), v.currentTime - KEEP_SECONDS); } catch (e) { /* next time */ }
        return;
      }
      const list = this.queue.splice(0);
      let n = 0;
      for (const a of list) n += a.byteLength;
      const data = new Uint8Array(n);
      let at = 0;
      for (const a of list) { data.set(new Uint8Array(a), at); at += a.byteLength; }
      try { sb.appendBuffer(data); } catch (e) { this.show('解码失败'); return; }
      if (v.paused && !this.paused) v.play().catch(() => {});
    }

    // Steps over gaps, keeps the playhead near the newest frames, moves the cursor.
    watch() {
      const v = this.video, b = v.buffered;
      if (b.length && !this.paused) {
        const end = b.end(b.length - 1);
        const lag = end - v.currentTime;
        if (v.currentTime < b.start(b.length - 1) - 0.05 && lag > 0) v.currentTime = b.start(b.length - 1);
        const slack = 1.5 * Math.max(1, this.rate);
        v.playbackRate = this.rate * (lag > slack ? 1.1 : 1);
        if (v.paused) v.play().catch(() => {});
      }
      // The device never answered the replay start (it gives up after 30 s).
      if (this.ws && !this.frags && Date.now() - this.opened > 15000) this.show('设备没有回答');
      const pos = this.position();
      if (!isNaN(pos)) {
        this.line.set(pos);
        if (!this.ended && this.ws) this.show(text(pos) + (this.paused ? '  暂停' : this.rate !== 1 ? '  ' + this.rate + '×' : ''));
      }
    }

    send(msg) { if (this.ws && this.ws.readyState === 1) this.ws.send(msg); }
    play() { this.paused = false; this.rate = 1; this.send('play'); this.video.playbackRate = 1; this.video.play().catch(() => {}); }
    pause() { this.paused = true; this.send('pause'); this.video.pause(); }
    speed(msg, rate) { this.paused = false; this.rate = rate; this.send(msg); this.video.playbackRate = rate; this.video.play().catch(() => {}); }
    step() {
      this.paused = true;
      this.video.pause();
      const b = this.video.buffered;
      this.stepFrom = b.length ? b.end(b.length - 1) : 0;
      this.stepWanted = true;
      this.send('step');
    }

    // A click on the timeline: a seek in this file, else the file found there.
    pick(ms) {
      if (ms >= this.file.b && ms < this.file.e) {
        this.seekWanted = true;
        this.send('seek ' + text(ms));
        return;
      }
      const f = this.search.files.find((x) => ms >= x.b && ms < x.e);
      if (f) this.open(f, ms);
    }

    shut() {
      if (this.ws) { this.ws.onclose = null; this.ws.onmessage = null; this.ws.close(); this.ws = null; }
      this.sb = null;
      if (this.ms) { try { if (this.ms.readyState === 'open') this.ms.endOfStream(); } catch (e) { /* closing */ } this.ms = null; }
      this.video.removeAttribute('src');
      this.video.load();
    }

    close() {
      this.shut();
      clearInterval(this.timer);
      this.cell.removeEventListener('cellstop', this.onStop);
      this.cell.classList.remove('replaying');
      this.video.remove();
      this.ui.remove();
      const i = players.indexOf(this);
      if (i >= 0) players.splice(i, 1);
    }

    show(t) { this.label.textContent = t; }
  }

  const players = [];

  function start(file, at) {
    if (!window.dozivoLive || !found) return null;
    const cell = window.dozivoLive.take();
    const p = new ReplayPlayer(cell, found, file, at);
    players.push(p);
    return p;
  }

  // The day view of the search's camera: 24 hours of the day the window starts.
  const day = document.createElement('div');
  day.id = 'recDay';
  day.hidden = true;
  const dayHead = document.createElement('div');
  dayHead.id = 'recDayHead';
  const dayLine = document.createElement('div');
  dayLine.id = 'recDayLine';
  day.append(dayHead, dayLine);

  // A new search, another camera or a failed search: the old day view goes.
  new MutationObserver(() => { if (!document.querySelector('#recList tbody tr')) day.hidden = true; })
    .observe($('recList'), { childList: true });

  document.addEventListener('recordsfound', (ev) => {
    const d = ev.detail;
    const files = [];
    for (const f of d.files || []) {
      if (!f.play) continue;
      files.push({ play: f.play, index: f.index, b: parseText(f.begin), e: parseText(f.end) });
    }
    const from = parseText(d.from), to = parseText(d.to);
    found = { vdid: d.vdid, name: d.name, from, to, files };
    // A "播放" button on each listed file.
    for (const tr of document.querySelectorAll('#recList tbody tr[data-index]')) {
      const f = files.find((x) => String(x.index) === tr.dataset.index);
      if (!f) continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'recPlay';
      b.textContent = '播放';
      b.addEventListener('click', () => start(f, 0));
      tr.lastElementChild.prepend(b, ' ');
    }
    if (!$('recDay')) $('recList').before(day);
    day.hidden = !files.length;
    if (!files.length) return;
    const d0 = new Date(files[0].b);
    const dayFrom = Date.UTC(d0.getUTCFullYear(), d0.getUTCMonth(), d0.getUTCDate());
    dayHead.textContent = '日视图 ' + text(dayFrom).slice(0, 10) + '（点击录像条从该时刻播放）';
    timeline(dayLine, dayFrom, dayFrom + 24 * 3600e3, files, (ms) => {
      const f = fileAt(ms);
      if (f) start(f, ms);
    });
  });

  // ----- panel sizes, per user -----
  const user = () => ($('who') && $('who').textContent) || '';
  const key = () => 'dozivo.panels.' + user();
  const load = () => { try { return JSON.parse(localStorage.getItem(key()) || '{}'); } catch (e) { return {}; } };
  const apply = () => {
    if (!user()) return;
    const s = load();
    for (const id of ['recPanel', 'live']) {
      const el = $(id);
      if (el && s[id] > 0) el.style.height = s[id] + 'px';
    }
  };
  const save = (id, h) => {
    if (!user() || !(h > 0)) return;
    const s = load();
    s[id] = Math.round(h);
    localStorage.setItem(key(), JSON.stringify(s));
  };
  // A drag of the panel's resize handle sets its inline height: kept.
  const watchSize = (id) => {
    const el = $(id);
    if (!el) return;
    new MutationObserver(() => { if (el.style.height) save(id, parseFloat(el.style.height)); })
      .observe(el, { attributes: true, attributeFilter: ['style'] });
  };
  window.addEventListener('DOMContentLoaded', () => {
    watchSize('recPanel');
    watchSize('live');
    if ($('who')) new MutationObserver(apply).observe($('who'), { childList: true, characterData: true, subtree: true });
    apply();
  });

  window.dozivoReplay = { players, start, timeline, parseText, text, found: () => found };
})();
