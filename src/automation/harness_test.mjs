// The local automation harness under node's test runner: the `tw` members,
// placeholders, the fetch gate, callbacks and outcomes in process, then
// whole runs of harness.mjs as node runs it, fetching from a loopback HTTPS
// stub whose certificate is made here.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, symlinkSync, writeFileSync, readFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  CALLBACK_URL,
  LOCAL_RUN_TOKEN,
  createRun,
  hostAllowed,
  openPlaceholders,
  scriptOf,
} from './harness.mjs';

const HARNESS = fileURLToPath(new URL('./harness.mjs', import.meta.url));
const WHOLE_URL = 'a secret cannot be the whole URL of a fetch';

const tmp = mkdtempSync(path.join(os.tmpdir(), 'tw-harness-test-'));
test.after(() => rmSync(tmp, { recursive: true, force: true }));

// A workspace root with acme/docs/{a.md,sub/} and a file outside it.
const root = path.join(tmp, 'ws');
mkdirSync(path.join(root, 'acme', 'docs', 'sub'), { recursive: true });
mkdirSync(path.join(root, 'acme', '.tarnwick'), { recursive: true });
writeFileSync(path.join(root, 'acme', 'docs', 'a.md'), 'héllo\n');
writeFileSync(path.join(root, 'top.txt'), 'top\n');
writeFileSync(path.join(tmp, 'outside.txt'), 'outside\n');
symlinkSync(path.join(tmp, 'outside.txt'), path.join(root, 'acme', 'docs', 'escape.txt'));

function baseConfig(over = {}) {
  return {
    script: '',
    root,
    folderDir: path.join(root, 'acme'),
    event: { id: 'evt_local', event: 'manual' },
    secrets: ['API_KEY', 'HOOK'],
    reveal: ['API_KEY', 'RUN_TOKEN', 'UNSET'],
    network: ['api.example.com', '*.hooks.test'],
    secretValues: { API_KEY: 'k3y', HOOK: 'q=1' },
    callbacks: null,
    wholeUrlMessage: `${WHOLE_URL}: test`,
    ...over,
  };
}

// A run whose reports and fetches are collected.
function harness(over = {}) {
  const reports = [];
  const sent = [];
  const run = createRun(baseConfig(over), {
    report: (t) => reports.push(t),
    realFetch: async (target, opts) => {
      sent.push({ target: target.href, opts });
      return new Response('ok', { status: 201 });
    },
  });
  return { ...run, reports, sent };
}

async function outcome(fn) {
  try {
    return { value: await fn() };
  } catch (e) {
    return { error: e.message };
  }
}

test('tw members', async (t) => {
  const cases = [
    { name: 'secret of a listed name is its placeholder', call: (tw) => tw.secret('API_KEY'), want: 'tw-local-secret:API_KEY' },
    { name: 'secret of an unlisted name', call: (tw) => tw.secret('OTHER'), error: "secret OTHER is not listed in the trigger's secrets" },
    { name: 'revealSecret of a revealed name', call: (tw) => tw.revealSecret('API_KEY'), want: 'k3y' },
    { name: 'revealSecret outside reveal', call: (tw) => tw.revealSecret('HOOK'), error: "secret HOOK is not in the trigger's reveal" },
    { name: 'revealSecret without a value', call: (tw) => tw.revealSecret('UNSET'), error: 'secret UNSET has no local value: pass --secret UNSET=...' },
    { name: 'runToken', call: (tw) => tw.runToken(), want: LOCAL_RUN_TOKEN },
    { name: 'runToken unrevealed', over: { reveal: null }, call: (tw) => tw.runToken(), error: "RUN_TOKEN is not in the trigger's reveal" },
    { name: 'callbackUrl', call: (tw) => tw.callbackUrl(), want: CALLBACK_URL },
    { name: 'callbackUrl with data', call: (tw) => tw.callbackUrl({ b: 2, a: 'x y&z' }), want: `${CALLBACK_URL}?b=2&a=x+y%26z` },
    { name: 'idempotencyKey', call: (tw) => tw.idempotencyKey(7), want: 'run_local:7' },
    { name: 'idempotencyKey without label', call: (tw) => tw.idempotencyKey(), want: 'run_local:' },
    { name: 'setDetailsUrl http', call: (tw) => tw.setDetailsUrl('http://x.test/'), error: 'a details URL must use https' },
    { name: 'setDetailsUrl unparsable', call: (tw) => tw.setDetailsUrl('not a url'), error: 'Invalid URL' },
    { name: 'setOutput key 1abc', call: (tw) => tw.setOutput('1abc', 1), error: 'invalid output key "1abc"' },
    { name: 'setOutput key of 65', call: (tw) => tw.setOutput('k'.repeat(65), 1), error: `invalid output key "${'k'.repeat(65)}"` },
    { name: 'setOutput key of 64', call: (tw) => tw.setOutput(` ${'k'.repeat(64)} `, 'v'), want: undefined, report: `output ${'k'.repeat(64)}=v` },
    { name: 'setOutput without value', call: (tw) => tw.setOutput('a-b'), want: undefined, report: 'output a-b=' },
    { name: 'setDetailsUrl reports', call: (tw) => tw.setDetailsUrl('https://ci.test/run/1'), want: undefined, report: 'details: https://ci.test/run/1' },
    { name: 'changeset.get', call: (tw) => tw.changeset.get(), want: null },
    { name: 'state starts null', call: (tw) => tw.state.get(), want: null },
    { name: 'state set and get', call: async (tw) => { await tw.state.set({ n: 1 }); return tw.state.get(); }, want: { n: 1 } },
    { name: 'state set without value', call: async (tw) => { await tw.state.set(5); await tw.state.set(); return tw.state.get(); }, want: null },
    { name: 'files.read relative to the folder', call: (tw) => tw.files.read('docs/a.md'), want: 'héllo\n' },
    { name: 'files.read rooted', call: (tw) => tw.files.read('/acme/docs/a.md'), want: 'héllo\n' },
    { name: 'files.read missing', call: (tw) => tw.files.read('docs/none.md'), want: null },
    { name: 'files.read .. inside the root', call: (tw) => tw.files.read('../top.txt'), want: 'top\n' },
    { name: 'files.read .. above the root', call: (tw) => tw.files.read('../../outside.txt'), want: null },
    { name: 'files.read rooted .. above the root', call: (tw) => tw.files.read('/../outside.txt'), want: null },
    { name: 'files.read through a link out of the root', call: (tw) => tw.files.read('docs/escape.txt'), want: null },
    { name: 'files.list with a trailing slash', call: async (tw) => (await tw.files.list('docs/')).filter((e) => e.name !== 'escape.txt'), want: [
      { name: 'a.md', path: 'docs/a.md', kind: 'file' },
      { name: 'sub', path: 'docs/sub', kind: 'dir' },
    ] },
    { name: 'files.list missing', call: (tw) => tw.files.list('nope'), want: null },
    { name: 'files.list above the root', call: (tw) => tw.files.list('../..'), want: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = harness(c.over);
      const got = await outcome(() => c.call(h.tw));
      if (c.error !== undefined) {
        assert.equal(got.error, c.error);
      } else {
        assert.equal(got.error, undefined);
        assert.deepEqual(got.value, c.want);
      }
      if (c.report !== undefined) assert.deepEqual(h.reports, [c.report]);
    });
  }
});

test('checks keep their state and report it', async () => {
  const h = harness();
  const a = await h.tw.checks.create({ name: 'lint' });
  assert.equal(a.id, 'check_local_1');
  assert.equal(a.status, 'queued');
  const b = await h.tw.checks.create({ name: 'unit', status: 'running', id: 'mine' });
  assert.equal(b.id, 'mine');
  const a2 = await a.update({ status: 'completed', summary: 'clean' });
  assert.equal(a2.status, 'completed');
  assert.equal(a2.name, 'lint');
  await h.tw.checks.update('mine', { status: 'failed', summary: '' });
  assert.equal((await outcome(() => h.tw.checks.update('check_local_9', {}))).error, 'no check check_local_9');
  assert.deepEqual(h.reports, ['check lint: queued', 'check unit: running', 'check lint: completed — clean', 'check unit: failed']);
  assert.equal(h.state.checks.get('check_local_1').summary, 'clean');
});

test('placeholders', async (t) => {
  const values = { A: '1', B_2: 'two', _x: 'x' };
  const cases = [
    { name: 'none', in: 'plain', want: 'plain' },
    { name: 'every occurrence', in: 'tw-local-secret:A/tw-local-secret:A', want: '1/1' },
    { name: 'name runs to the last name character', in: 'q=tw-local-secret:B_2&r=tw-local-secret:_x.', want: 'q=two&r=x.' },
    { name: 'a digit cannot start a name', in: 'tw-local-secret:9A', want: 'tw-local-secret:9A' },
    { name: 'a longer name is another secret', in: 'tw-local-secret:AB', error: 'secret AB has no local value: pass --secret AB=...' },
    { name: 'inherited members are no values', in: 'tw-local-secret:constructor', error: 'secret constructor has no local value: pass --secret constructor=...' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const got = await outcome(() => openPlaceholders(c.in, values));
      if (c.error !== undefined) assert.equal(got.error, c.error);
      else assert.equal(got.value, c.want);
    });
  }
});

test('network entries', async (t) => {
  const net = ['API.example.com', '*.hooks.test'];
  const cases = [
    ['api.example.com', true],
    ['x.api.example.com', false],
    ['a.hooks.test', true],
    ['a.b.hooks.test', true],
    ['hooks.test', false],
    ['.hooks.test', false],
    ['xhooks.test', false],
  ];
  for (const [host, want] of cases) {
    await t.test(host, () => assert.equal(hostAllowed(host, net), want));
  }
  assert.equal(hostAllowed('a.test', null), false);
});

test('the fetch gate', async (t) => {
  const cases = [
    { name: 'whole URL placeholder', input: '  tw-local-secret:HOOK', error: `${WHOLE_URL}: test`, type: true },
    { name: 'unparsable', input: 'nope', error: 'Invalid URL', type: true },
    { name: 'http', input: 'http://api.example.com/x', error: 'trigger scripts may only use https (http:)', type: true },
    { name: 'user name', input: 'https://u@api.example.com/x', error: 'trigger scripts may not send URL credentials', type: true },
    { name: 'password', input: 'https://:p@api.example.com/x', error: 'trigger scripts may not send URL credentials', type: true },
    { name: 'host not listed', input: 'https://evil.test/x', error: "evil.test is not in the automation's network", type: true },
    { name: 'domain of a wildcard', input: 'https://hooks.test/', error: "hooks.test is not in the automation's network", type: true },
    // A placeholder where it could change the origin does not even parse.
    { name: 'placeholder in the port', input: 'https://api.example.com:tw-local-secret:PORT/', over: { secretValues: { PORT: '8443' } }, error: 'Invalid URL', type: true },
    { name: 'placeholder without value', input: 'https://api.example.com/?k=tw-local-secret:NOPE', error: 'secret NOPE has no local value: pass --secret NOPE=...' },
    {
      name: 'query placeholder opened, report without it',
      input: 'https://API.example.com/hook/tw-local-secret:API_KEY?q=tw-local-secret:HOOK#frag',
      target: 'https://api.example.com/hook/k3y?q=q=1#frag',
      report: 'fetch GET https://api.example.com/hook/tw-local-secret:API_KEY',
      method: 'GET',
    },
    {
      name: 'URL object, headers and text body opened',
      input: new URL('https://a.hooks.test/p'),
      options: { method: 'POST', headers: { Authorization: 'Bearer tw-local-secret:API_KEY', 'X-Plain': 'v' }, body: 'k=tw-local-secret:API_KEY' },
      target: 'https://a.hooks.test/p',
      report: 'fetch POST https://a.hooks.test/p',
      method: 'POST',
      headers: { authorization: 'Bearer k3y', 'x-plain': 'v' },
      body: 'k=k3y',
    },
    {
      name: 'request object: URL and headers only',
      input: () => new Request('https://api.example.com/r?x=1', { method: 'PUT', headers: { 'X-Key': 'tw-local-secret:API_KEY' } }),
      target: 'https://api.example.com/r?x=1',
      report: 'fetch GET https://api.example.com/r',
      method: 'GET',
      headers: { 'x-key': 'k3y' },
    },
    {
      name: 'options headers win over the request',
      input: () => new Request('https://api.example.com/r', { headers: { 'X-A': '1' } }),
      options: { headers: [['X-B', '2']] },
      target: 'https://api.example.com/r',
      report: 'fetch GET https://api.example.com/r',
      method: 'GET',
      headers: { 'x-b': '2' },
    },
    {
      name: 'binary body passed unchanged',
      input: 'https://api.example.com/b',
      options: { method: 'PUT', body: new Uint8Array([116, 119]) },
      target: 'https://api.example.com/b',
      report: 'fetch PUT https://api.example.com/b',
      method: 'PUT',
      binary: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = harness(c.over);
      const input = typeof c.input === 'function' ? c.input() : c.input;
      let res;
      let err;
      try {
        res = await h.fetch(input, c.options);
      } catch (e) {
        err = e;
      }
      if (c.error !== undefined) {
        assert.ok(err, 'the fetch should fail');
        assert.equal(err.message, c.error);
        if (c.type) assert.ok(err instanceof TypeError, `${err.name} is no TypeError`);
        assert.deepEqual(h.sent, []);
        assert.deepEqual(h.reports, []);
        return;
      }
      assert.equal(err, undefined);
      assert.equal(res.status, 201);
      assert.equal(h.sent.length, 1);
      const { target, opts } = h.sent[0];
      assert.equal(target, c.target);
      assert.equal(opts.method, c.method);
      assert.equal(opts.redirect, 'manual');
      assert.deepEqual(Object.fromEntries(opts.headers), c.headers ?? {});
      if (c.binary) assert.ok(opts.body instanceof Uint8Array);
      else assert.equal(opts.body, c.body);
      assert.deepEqual(h.reports, [c.report]);
    });
  }
});

// A script whose handlers record what they got.
function scriptWith(onEvent, onCallback) {
  const s = { seen: [] };
  if (onEvent) s.onEvent = async (event, tw) => onEvent(event, tw, s);
  if (onCallback) {
    s.onCallback = async (req, tw) => {
      s.seen.push({ url: req.url, method: req.method, type: req.headers.get('content-type'), body: await req.text() });
      return onCallback(req, tw, s);
    };
  }
  return s;
}

test('callbacks and outcomes', async (t) => {
  const cases = [
    { name: 'returns at once', script: scriptWith(() => {}), status: 0, last: 'run succeeded' },
    { name: 'open check waits', script: scriptWith(async (e, tw) => { await tw.checks.create({ name: 'c' }); }), status: 3, last: 'run waiting' },
    { name: 'running check waits', script: scriptWith(async (e, tw) => { await tw.checks.create({ name: 'c', status: 'running' }); }), status: 3, last: 'run waiting' },
    { name: 'finished check succeeds', script: scriptWith(async (e, tw) => { const c = await tw.checks.create({ name: 'c' }); await c.update({ status: 'completed' }); }), status: 0, last: 'run succeeded' },
    { name: 'finish with open checks succeeds', script: scriptWith(async (e, tw) => { await tw.checks.create({ name: 'c' }); tw.finish(); }), status: 0, last: 'run succeeded' },
    { name: 'waitForCallback without bodies waits', script: scriptWith((e, tw) => tw.waitForCallback()), status: 3, last: 'run waiting' },
    { name: 'fail with empty message', script: scriptWith((e, tw) => tw.fail('')), status: 1, last: 'run failed: the script failed the run' },
    { name: 'fail, last call wins', script: scriptWith((e, tw) => { tw.fail('first'); tw.fail('second'); }), status: 1, last: 'run failed: second' },
    { name: 'fail beats waiting', script: scriptWith((e, tw) => { tw.waitForCallback(); tw.fail('no'); }), status: 1, last: 'run failed: no' },
    { name: 'no onEvent', script: {}, status: 1, last: 'run errored: the script exports no onEvent' },
    { name: 'a thrown value that is no error', script: { onEvent() { throw 'plain'; } }, status: 1, last: 'run errored: plain' },
    { name: 'a rejected gate error', script: scriptWith((e, tw) => fetch('http://x')), status: 1, lastPrefix: 'run errored: TypeError: trigger scripts may only use https (http:)' },
    {
      name: 'bodies without waitForCallback are not sent',
      script: scriptWith(() => {}, () => {}),
      callbacks: ['{"a":1}', '{"a":2}'],
      status: 0,
      reports: ['onEvent did not call tw.waitForCallback(); the remaining callbacks are not sent', 'run succeeded'],
      seen: 0,
    },
    {
      name: 'bodies delivered in order while waiting',
      script: scriptWith((e, tw) => tw.waitForCallback(), (req) => new Response(null, { status: 204 })),
      callbacks: ['{"n":"é"}', '{}'],
      status: 3,
      reports: ['callback 1: POST 10 bytes', 'callback 1 answered 204', 'callback 2: POST 2 bytes', 'callback 2 answered 204', 'run waiting'],
      seen: 2,
    },
    {
      name: 'finish in a callback stops the rest',
      script: scriptWith((e, tw) => tw.waitForCallback(), (req, tw) => { tw.finish(); }),
      callbacks: ['1', '2'],
      status: 0,
      reports: ['callback 1: POST 1 bytes', 'run succeeded'],
      seen: 1,
    },
    {
      name: 'no onCallback',
      script: scriptWith((e, tw) => tw.waitForCallback()),
      callbacks: ['1'],
      status: 1,
      reports: ['run errored: the script exports no onCallback'],
      seen: 0,
    },
    {
      name: 'a throwing callback ends the run',
      script: scriptWith((e, tw) => tw.waitForCallback(), () => { throw new Error('bad body'); }),
      callbacks: ['1', '2'],
      status: 1,
      seen: 1,
      lastPrefix: 'run errored: Error: bad body',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = harness({ callbacks: c.callbacks ?? null });
      globalThis.fetch = h.fetch;
      const status = await h.dispatch(c.script);
      assert.equal(status, c.status);
      const last = h.reports[h.reports.length - 1];
      if (c.last !== undefined) assert.equal(last, c.last);
      if (c.lastPrefix !== undefined) assert.ok(last.startsWith(c.lastPrefix), last);
      if (c.reports !== undefined) assert.deepEqual(h.reports, c.reports);
      if (c.seen !== undefined) assert.equal(c.script.seen.length, c.seen);
      if (c.seen) {
        assert.equal(c.script.seen[0].url, CALLBACK_URL);
        assert.equal(c.script.seen[0].method, 'POST');
        assert.equal(c.script.seen[0].type, 'application/json');
        assert.equal(c.script.seen[0].body, c.callbacks[0]);
      }
    });
  }
});

test('the script of a module', () => {
  const named = { onEvent() {} };
  assert.equal(scriptOf({ default: named, onEvent() {} }), named);
  const mod = { onEvent() {}, default: undefined };
  assert.equal(scriptOf(mod), mod);
});

// ---- Whole runs of harness.mjs.

function runHarness(config, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [HARNESS], { env: { ...process.env, ...env } });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, out, err }));
    child.stdin.end(typeof config === 'string' ? config : JSON.stringify(config));
  });
}

function reportsOf(stderr) {
  return stderr.split('\n').filter((l) => l.startsWith('[tw] ')).map((l) => l.slice(5));
}

function module(name, text) {
  const file = path.join(root, 'acme', '.tarnwick', name);
  writeFileSync(file, text);
  return file;
}

// A loopback HTTPS server with a certificate for localhost made now; node
// children trust it through NODE_EXTRA_CA_CERTS.
async function httpsStub() {
  const dir = mkdtempSync(path.join(tmp, 'tls-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
  const requests = [];
  const server = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.url.startsWith('/redirect')) {
        res.writeHead(302, { location: 'https://localhost/elsewhere' });
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(`got ${req.method} ${req.url}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, cert, requests, close: () => server.close() };
}

test('whole runs', async (t) => {
  await t.test('a default export, with a fetch through the gate to a loopback server', async () => {
    const stub = await httpsStub();
    try {
      const script = module('default.mjs', `
        export default {
          async onEvent(event, tw) {
            const url = 'https://127.0.0.1:${stub.port}/hook?k=' + tw.secret('API_KEY');
            const res = await fetch(url, { method: 'POST', headers: { 'X-Key': tw.secret('HOOK') }, body: 'v=' + tw.secret('API_KEY') });
            console.log('status', res.status, await res.text());
            const moved = await fetch('https://127.0.0.1:${stub.port}/redirect');
            console.log('redirect', moved.status, moved.headers.get('location'));
            console.log('event', event.id);
          },
        };`);
      const r = await runHarness(baseConfig({ script, network: ['127.0.0.1'] }), { NODE_EXTRA_CA_CERTS: stub.cert });
      assert.equal(r.code, 0, r.err);
      assert.match(r.out, /status 200 got POST \/hook\?k=k3y/);
      assert.match(r.out, /redirect 302 https:\/\/localhost\/elsewhere/);
      assert.match(r.out, /event evt_local/);
      assert.deepEqual(reportsOf(r.err), [
        `fetch POST https://127.0.0.1:${stub.port}/hook`,
        `fetch GET https://127.0.0.1:${stub.port}/redirect`,
        'run succeeded',
      ]);
      assert.equal(stub.requests.length, 2);
      assert.equal(stub.requests[0].headers['x-key'], 'q=1');
      assert.equal(stub.requests[0].body, 'v=k3y');
      assert.ok(!r.err.includes('k3y'), 'the report must not show the secret');
    } finally {
      stub.close();
    }
  });

  await t.test('named exports with callbacks, waiting at the end', async () => {
    const script = module('named.mjs', `
      export async function onEvent(event, tw) { tw.waitForCallback(); }
      export async function onCallback(req, tw) {
        console.log('body', await req.text());
        return new Response('', { status: 202 });
      }`);
    const r = await runHarness(baseConfig({ script, callbacks: ['{"ok":true}'] }));
    assert.equal(r.code, 3, r.err);
    assert.match(r.out, /body \{"ok":true\}/);
    assert.deepEqual(reportsOf(r.err), ['callback 1: POST 11 bytes', 'callback 1 answered 202', 'run waiting']);
  });

  await t.test('pending work is not waited for', async () => {
    const script = module('pending.mjs', `
      export function onEvent() { setTimeout(() => console.log('late'), 60000); }`);
    const started = Date.now();
    const r = await runHarness(baseConfig({ script }));
    assert.equal(r.code, 0, r.err);
    assert.ok(!r.out.includes('late'));
    assert.ok(Date.now() - started < 30000);
  });

  await t.test('a module that throws while loading', async () => {
    const script = module('broken.mjs', `throw new Error('load failure');`);
    const r = await runHarness(baseConfig({ script }));
    assert.notEqual(r.code, 0);
    assert.notEqual(r.code, 3);
    assert.match(r.err, /load failure/);
  });

  await t.test('a configuration that is not JSON', async () => {
    const r = await runHarness('{not json');
    assert.notEqual(r.code, 0);
    assert.notEqual(r.code, 3);
  });
});
