// What plain HTTP clients see: /metrics through curl, parsed by the
// Prometheus text parser, with its per-node, per-platform and per-listener
// labels and its histograms (an RTSP play by ffprobe, a console login); the
// viewing page's bytes and its 404.
// Usage: node http.test.mjs BIN_DIR
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { PASSWORD, freePort, start, runChecks } from './harness.mjs';

const [bin] = process.argv.slice(2);
const curl = (...args) => execFileSync('curl', ['-sS', '--max-time', '10', ...args], { encoding: 'utf8' });
const rtspPort = await freePort();
const env = await start(bin, {
  rtspPort,
  // A platform row the cascade cannot start (no ports): it never runs.
  prepare: (run) => execFileSync('python3', ['-c',
    'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
    'c.execute("insert into RIZurUp(ip,port,localport,UpSipID,user,pass,name) values(?,?,?,?,?,?,?)", ' +
    '("127.0.0.1", 0, 0, "34020000002000000001", "u", "p", \'never "started"\')); c.commit()',
    path.join(run, 'DozivoDb.dat')]),
});
const VDID = '4E56530000004000800000000000D001000000';
// Every sample of the exposition as [name, labels text, value].
const samples = (text) => text.split('\n').filter((l) => l && !l.startsWith('#')).map((l) => {
  const m = l.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$/);
  if (!m) throw new Error('unreadable line: ' + l);
  return [m[1], m[2] || '', Number(m[3])];
});
const value = (text, name, labels) => {
  const s = samples(text).find(([n, l]) => n === name && l === labels);
  return s ? s[2] : NaN;
};
const nodeLabels = `node="browser-nvs",address="127.0.0.1:${env.simPort}"`;
let failed = 1;
try {
  failed = await runChecks([
    ['/metrics parses as Prometheus text and carries the counters', async () => {
      const text = curl(env.base + '/metrics');
      // The Debian parser belongs to the system Python.
      const names = execFileSync(process.env.SYSTEM_PYTHON || '/usr/bin/python3', ['-c',
        'import sys\nfrom prometheus_client.parser import text_string_to_metric_families\n' +
        'for f in text_string_to_metric_families(sys.stdin.read()):\n' +
        '  for s in f.samples: print(s.name, s.value)'], { input: text, encoding: 'utf8' });
      for (const want of ['dozivo_downstream_nodes', 'dozivo_live_viewers', 'dozivo_host_cpu_percent',
        'dozivo_host_network_kibps', 'dozivo_console_sessions', 'dozivo_live_frames_sent_total',
        'dozivo_live_bytes_sent_total', 'dozivo_live_sends_refused_total', 'dozivo_node_up',
        'dozivo_node_reconnects_total', 'dozivo_node_streams', 'dozivo_sip_platform_state',
        'dozivo_sip_platform_sessions', 'dozivo_sip_platform_last_refusal', 'dozivo_listener_connections',
        'dozivo_listener_refused_total', 'dozivo_live_start_seconds_bucket', 'dozivo_live_start_seconds_count',
        'dozivo_login_check_seconds_bucket', 'dozivo_login_check_seconds_sum'])
        if (!names.includes(want + ' ')) throw new Error(want + ' missing in\n' + names);
      // HELP and TYPE once per family.
      const heads = text.split('\n').filter((l) => l.startsWith('# TYPE ')).map((l) => l.split(' ')[2]);
      if (new Set(heads).size !== heads.length) throw new Error('a family twice: ' + heads.join(' '));
      for (const l of ['client', 'rtsp-live', 'rtsp-replay', 'console'])
        if (Number.isNaN(value(text, 'dozivo_listener_connections', `listener="${l}"`))) throw new Error('listener ' + l);
      // Every viewer kind has its sample, 0 when it has no viewer.
      for (const kind of ['framed', 'rtsp', 'sip', 'decoder'])
        if (!text.includes(`dozivo_live_viewers{kind="${kind}"} `)) throw new Error('viewers of kind ' + kind + ' missing');
      await env.waitFor('the node up', () => curl(env.base + '/metrics').includes('dozivo_downstream_nodes{state="up"} 1'));
    }],
    ['a platform that never started has its state series', async () => {
      const text = curl(env.base + '/metrics');
      const l = 'platform="never \\"started\\"",row="1"';
      for (const [state, want] of [['not_started', 1], ['registered', 0], ['registering', 0], ['refused', 0]])
        if (value(text, 'dozivo_sip_platform_state', `${l},state="${state}"`) !== want) throw new Error(state + '\n' + text);
      if (value(text, 'dozivo_sip_platform_sessions', l) !== 0) throw new Error('sessions');
      if (value(text, 'dozivo_sip_platform_last_refusal', l) !== 0) throw new Error('last refusal');
    }],
    ['an RTSP play by ffprobe adds to the live start histogram; its buckets are cumulative', async () => {
      await env.waitFor('the device tree', () => env.log().includes('data over'), 30000);
      const count = () => value(curl(env.base + '/metrics'), 'dozivo_live_start_seconds_count', 'kind="rtsp"');
      const before = count();
      if (!(before >= 0)) throw new Error('no count: ' + before);
      execFileSync('ffprobe', ['-v', 'error', '-rtsp_transport', 'tcp', '-show_entries', 'stream=codec_name',
        '-of', 'csv=p=0', `rtsp://127.0.0.1:${rtspPort}/${VDID}`], { encoding: 'utf8', timeout: 30000 });
      const text = curl(env.base + '/metrics');
      const after = value(text, 'dozivo_live_start_seconds_count', 'kind="rtsp"');
      if (!(after >= before + 1)) throw new Error(`count ${before} -> ${after}`);
      const buckets = samples(text).filter(([n, l]) => n === 'dozivo_live_start_seconds_bucket' && l.startsWith('kind="rtsp",'));
      if (buckets.length < 2 || !buckets[buckets.length - 1][1].endsWith('le="+Inf"')) throw new Error('buckets ' + buckets);
      for (let i = 1; i < buckets.length; ++i)
        if (buckets[i][2] < buckets[i - 1][2]) throw new Error('not cumulative: ' + JSON.stringify(buckets));
      if (buckets[buckets.length - 1][2] !== after) throw new Error('+Inf is not the count');
      if (!(value(text, 'dozivo_live_start_seconds_sum', 'kind="rtsp"') > 0)) throw new Error('sum');
    }],
    ['a client-port login and live request add to both histograms; the node counts its stream meanwhile', async () => {
      const read = () => {
        const text = curl(env.base + '/metrics');
        return { login: value(text, 'dozivo_login_check_seconds_count', 'port="client"'),
          start: value(text, 'dozivo_live_start_seconds_count', 'kind="framed"'),
          streams: value(text, 'dozivo_node_streams', nodeLabels) };
      };
      const before = read();
      if (before.streams !== 0) throw new Error('streams before ' + before.streams);
      const client = spawn(path.join(bin, 'dozivo-client'), ['--host', '127.0.0.1', '--port', String(env.clientPort),
        '--user', '888888', '--pass', PASSWORD, 'live', VDID, '--seconds', '4', '--out', '/dev/null'], { stdio: 'ignore' });
      const exited = new Promise((r) => client.once('exit', r));
      await env.waitFor('the stream counted', () => read().streams === 1);
      const code = await exited;
      if (code !== 0) throw new Error('dozivo-client ' + code);
      const after = read();
      if (!(after.login >= before.login + 1)) throw new Error(`login checks ${before.login} -> ${after.login}`);
      if (!(after.start >= before.start + 1)) throw new Error(`live starts ${before.start} -> ${after.start}`);
    }],
    ['a node shows up 1 with its name, 0 while its server is down, and counts the reconnect', async () => {
      const up = () => value(curl(env.base + '/metrics'), 'dozivo_node_up', nodeLabels);
      await env.waitFor('up 1', () => up() === 1);
      await env.killSim();
      await env.waitFor('up 0', () => up() === 0);
      await env.restartSim();
      await env.waitFor('up 1 again', () => up() === 1, 30000);
      const n = value(curl(env.base + '/metrics'), 'dozivo_node_reconnects_total', nodeLabels);
      if (!(n >= 1)) throw new Error('reconnects ' + n);
    }],
    ['a console login adds to the login check histogram', async () => {
      const count = () => value(curl(env.base + '/metrics'), 'dozivo_login_check_seconds_count', 'port="console"');
      const before = count();
      const r = await fetch(env.base + '/api/login', { method: 'POST', body: new URLSearchParams({ user: '888888', pass: PASSWORD }),
        headers: { 'X-Dozivo': '1', Origin: env.base, 'Content-Type': 'application/x-www-form-urlencoded' } });
      if (r.status !== 200) throw new Error('login ' + r.status);
      if (!(count() >= before + 1)) throw new Error('count ' + before + ' -> ' + count());
    }],
    ['the viewing page is the exact page for the Host header', async () => {
      const url = `http://127.0.0.1:${env.webPort}/`;
      await env.waitFor('the web page port (second stage)', () => {
        try { return curl('-o', '/dev/null', '-w', '%{http_code}', url) === '200'; } catch { return false; }
      });
      const page = curl('-H', 'Host: viewer.example:8081', url + 'nvs');
      const expected =
        '<HTML>\n\r<body bgColor=silver> \n\r<p><center><P><OBJECT\n\r          id=WebView400\n\r\t  classid="clsid:' +
        '5B6F1C2A-3D4E-4F80-9A1B-2C3D4E5F6071" \n\rcodebase="http://viewer.example:8081/VDWebOCX.ocx#version=1,0,0,0"' +
        ' align=center \n\r   width=100%\n\r   height=100%\n\r\t  hspace=0\n\r\t  vspace=0\n\r>    \n\r</OBJECT> \n\r' +
        '<script language="JavaScript">\n\rWebView400.ServerIp="viewer.example"\n\r' +
        `WebView400.ServerPort="${env.clientPort}"</script>\n\r</body>\n\r</HTML>`;
      if (page !== expected) throw new Error('page differs:\n' + JSON.stringify(page));
    }],
    ['the control file without the file, other paths and a bad Host are refused', async () => {
      const code = (...a) => curl('-o', '/dev/null', '-w', '%{http_code}', ...a);
      const url = `http://127.0.0.1:${env.webPort}`;
      if (code(url + '/VDWebOCX.ocx') !== '404') throw new Error('control file answered');
      if (code(url + '/etc/passwd') !== '404') throw new Error('other path answered');
      if (code('-H', 'Host: a"><b', url + '/') !== '400') throw new Error('bad Host accepted');
    }],
    ['the console refuses a cross-site login', async () => {
      const code = curl('-o', '/dev/null', '-w', '%{http_code}', '-X', 'POST', '-H', 'X-Dozivo: 1',
        '-H', 'Origin: http://evil.example', '--data', 'user=888888&pass=x', env.base + '/api/login');
      if (code !== '403') throw new Error('status ' + code);
    }],
  ]);
} finally {
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
