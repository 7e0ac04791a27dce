// Live video in the console: click a camera in the camera tree and it plays
// in the selected cell of the live panel (1, 2×2 or 3×3 cells). Each cell
// is one WebSocket /live/<VDID> carrying fragmented MP4, fed to the <video>
// through Media Source Extensions. A cell reconnects by itself when its
// socket ends or its frames stop (a downstream outage), with a growing pause.
// A stream this browser cannot decode (H.265 where MediaSource says no) is
// said so in the cell, and its socket is closed.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const STALL_MS = 6000;      // no fragment for this long: start again
  const KEEP_SECONDS = 20;    // what stays buffered behind the playhead
  const MAX_LAG = 1.0;        // seconds behind the newest frame before a jump
  const CATCH_UP = 0.3;       // behind by more: play a little faster
  const MAX_QUEUE = 200;      // fragments waiting for the source buffer

  class LivePlayer {
    constructor(cell) {
      this.cell = cell;
      this.video = cell.querySelector('video');
      this.label = cell.querySelector('.liveLabel');
      this.vdid = null;
      this.ws = null;
      this.retry = 0;
      this.fragments = 0;
      this.connects = 0;
      this.origin = 0;        // wall-clock ms of media time 0
      this.lastData = 0;
      this.timer = setInterval(() => this.watch(), 1000);
      this.video.addEventListener('error', () => { if (this.ms) this.restart(); });
    }

    play(vdid, name) {
      this.stop();
      this.vdid = vdid;
      this.name = name || vdid;
      this.open();
    }

    stop() {
      // Whatever else plays in the cell (a replay) ends too.
      this.cell.dispatchEvent(new Event('cellstop'));
      this.vdid = null;
      this.close();
      this.label.textContent = '';
      delete this.cell.dataset.note;
    }

    close() {
      if (this.ws) { this.ws.onclose = null; this.ws.onmessage = null; this.ws.close(); this.ws = null; }
      this.cell.dispatchEvent(new Event('liveclosed'));  // the cell's controls stop what they started
      this.resetMedia();
    }

    resetMedia() {
      this.queue = [];
      this.sb = null;
      this.codec = null;
      if (this.ms) {
        try { if (this.ms.readyState === 'open') this.ms.endOfStream(); } catch (e) { /* closing anyway */ }
        this.ms = null;
      }
      this.video.removeAttribute('src');
      this.video.load();
    }

    open() {
      if (!this.vdid) return;
      const proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
      const ws = new WebSocket(proto + location.host + '/live/' + encodeURIComponent(this.vdid));
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      this.connects++;
      this.lastData = Date.now();
      this.show('连接中');
      ws.onmessage = (ev) => {
        this.lastData = Date.now();
        if (typeof ev.data === 'string') {
          let m = null;
          try { m = JSON.parse(ev.data); } catch (e) { return; }
          if (m && m.type === 'init') this.init(m);
          return;
        }
        if (!this.queue) return;
        if (this.queue.length >= MAX_QUEUE) return this.restart();  // the decoder cannot keep up
        this.queue.push(ev.data);
        this.fragments++;
        this.pump();
      };
      ws.onclose = () => {
        this.ws = null;
        this.cell.dispatchEvent(new Event('liveclosed'));
        this.show('连接中断');
        this.later();
      };
    }

    // A new init message: a new source buffer when the codec changes.
    init(m) {
      this.origin = m.origin - (m.dts || 0) / 90;
      if (this.sb && this.codec === m.codec) return;
      this.resetMedia();
      this.codec = m.codec;
      const type = 'video/mp4; codecs="' + m.codec + '"';
      if (!window.MediaSource || !MediaSource.isTypeSupported(type)) {
        // No retry: the same stream would be refused again.
        const text = /^(hvc1|hev1)\./.test(m.codec) ? '此浏览器无法解码 H.265' : '此浏览器无法解码 ' + m.codec;
        this.stop();
        this.cell.dataset.note = text;
        this.label.textContent = (this.name || '') + '  ' + text;
        return;
      }
      const ms = new MediaSource();
      this.ms = ms;
      ms.addEventListener('sourceopen', () => {
        if (this.ms !== ms) return;
        this.sb = ms.addSourceBuffer(type);
        this.sb.addEventListener('updateend', () => this.pump());
        this.sb.addEventListener('error', () => this.restart());
        this.pump();
      }, { once: true });
      this.video.src = URL.createObjectURL(ms);
    }

    pump() {
      const sb = this.sb;
      if (!sb || sb.updating || !this.queue.length) return;
      const b = this.video.buffered;
      // Keep the buffer short: what is behind the playhead goes.
      if (b.length && this.video.currentTime - b.start(0) > KEEP_SECONDS * 1.5) {
        try { sb.remove(b.start(0), this.video.currentTime - KEEP_SECONDS); } catch (e) { this.restart(); }
        return;
      }
      const data = this.queue.length === 1 ? this.queue.pop() : concat(this.queue.splice(0));
      try {
        sb.appendBuffer(data);
      } catch (e) {
        return this.restart();
      }
      if (this.video.paused) this.video.play().catch(() => {});
    }

    // Once a second: follow the live edge, step over gaps, notice a stall.
    watch() {
      if (!this.vdid) return;
      const v = this.video, b = v.buffered;
      if (b.length) {
        const end = b.end(b.length - 1);
        const lag = end - v.currentTime;
        if (lag > MAX_LAG || v.currentTime < b.start(b.length - 1)) v.currentTime = Math.max(b.start(b.length - 1), end - 0.15);
        v.playbackRate = lag > CATCH_UP ? 1.1 : 1.0;
        if (v.paused && !v.ended) v.play().catch(() => {});
      }
      if (this.ws && Date.now() - this.lastData > STALL_MS) return this.restart();
      if (this.ws && this.origin && !v.paused) {
        const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
        this.show((this.name || '') + '  ' + (q ? q.totalVideoFrames + ' 帧' : '') + '  延迟 ' + this.delayMs() + ' ms');
      }
    }

    // Wall clock minus the shown frame's own time stamp.
    delayMs() {
      return Math.round(Date.now() - (this.origin + this.video.currentTime * 1000));
    }

    restart() {
      this.close();
      this.later();
    }

    later() {
      if (!this.vdid || this.pending) return;
      this.retry = Math.min(this.retry + 1, 6);
      this.pending = setTimeout(() => {
        this.pending = null;
        if (this.vdid && !this.ws) { this.resetMedia(); this.open(); }
      }, 500 * this.retry);
      this.lastData = Date.now();
    }

    show(t) {
      this.label.textContent = t;
      if (this.fragments > 0 && this.ws) this.retry = 0;
    }
  }

  function concat(list) {
    let n = 0;
    for (const a of list) n += a.byteLength;
    const out = new Uint8Array(n);
    let at = 0;
    for (const a of list) { out.set(new Uint8Array(a), at); at += a.byteLength; }
    return out;
  }

  const grid = $('liveGrid');
  const players = [];
  let selected = 0;

  function layout(n) {
    while (players.length > n) { players.pop().stop(); grid.lastElementChild.remove(); }
    while (players.length < n) {
      const cell = document.createElement('div');
      cell.className = 'liveCell';
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      const label = document.createElement('span');
      label.className = 'liveLabel';
      cell.append(video, label);
      const i = players.length;
      cell.addEventListener('click', () => select(i));
      cell.addEventListener('dblclick', () => players[i].stop());
      grid.appendChild(cell);
      players.push(new LivePlayer(cell));
    }
    grid.dataset.n = String(n);
    select(Math.min(selected, n - 1));
    for (const b of document.querySelectorAll('#liveBar button[data-n]'))
      b.setAttribute('aria-pressed', b.dataset.n === String(n) ? 'true' : 'false');
  }

  function select(i) {
    selected = i;
    players.forEach((p, k) => p.cell.classList.toggle('picked', k === i));
  }

  // Plays vdid in the selected cell, then selects the next one.
  function play(vdid, name) {
    $('live').hidden = false;
    players[selected].play(vdid, name);
    select((selected + 1) % players.length);
  }

  // Hands the selected cell to another player (replay.js): its view stops.
  function take() {
    $('live').hidden = false;
    const p = players[selected];
    p.stop();
    select((selected + 1) % players.length);
    return p.cell;
  }

  for (const b of document.querySelectorAll('#liveBar button[data-n]'))
    b.addEventListener('click', () => layout(Number(b.dataset.n)));
  $('liveClose').addEventListener('click', () => { for (const p of players) p.stop(); $('live').hidden = true; });
  $('cam').addEventListener('click', (ev) => {
    const tr = ev.target.closest('tr[data-vdid]');
    if (tr) play(tr.dataset.vdid, tr.querySelector('td').textContent);
  });
  layout(1);
  window.dozivoLive = { play, layout, select, players, take };
})();
