// What plain HTTP clients see: /metrics through curl, parsed by the
// Prometheus text parser; the viewing page's bytes and its 404.
// Usage: node http.test.mjs BIN_DIR
import { execFileSync } from 'node:child_process';
import { start, runChecks } from './harness.mjs';

const [bin] = process.argv.slice(2);
const curl = (...args) => execFileSync('curl', ['-sS', '--max-time', '10', ...args], { encoding: 'latin1' });
const env = await start(bin);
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
        'dozivo_live_bytes_sent_total', 'dozivo_live_sends_refused_total'])
        if (!names.includes(want + ' ')) throw new Error(want + ' missing in\n' + names);
      // Every viewer kind has its sample, 0 when it has no viewer.
      for (const kind of ['framed', 'rtsp', 'sip', 'decoder'])
        if (!text.includes(`dozivo_live_viewers{kind="${kind}"} `)) throw new Error('viewers of kind ' + kind + ' missing');
      await env.waitFor('the node up', () => curl(env.base + '/metrics').includes('dozivo_downstream_nodes{state="up"} 1'));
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
