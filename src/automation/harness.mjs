// The local stand-in for the worker runtime's trigger dispatcher, which
// `tw automation run --local` writes out as harness.mjs and runs with node.
// It reads its configuration as JSON on standard input, imports the
// automation's module, calls onEvent once and onCallback for each callback
// body with a `tw` object that imitates the service's, sends every fetch of
// the module through the dispatcher's gate, reports on standard error
// ("[tw] ...") and exits 0 (succeeded), 3 (waiting for a callback) or 1
// (failed or errored).
//
// This is an imitation, not a sandbox: the module runs with everything node
// offers. The exports below let the tests drive one run without a process.
import { readFileSync, realpathSync, promises as fsp } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const PLACEHOLDER_PREFIX = 'tw-local-secret:';
// Stands in for the run's token: never a real credential.
export const LOCAL_RUN_TOKEN = 'local-run-token';
// A host under .invalid never resolves, so a module that calls its own
// callback URL cannot reach anything.
export const CALLBACK_URL = 'https://callbacks.tw-local.invalid/cb/run_local';

const PLACEHOLDER_PATTERN = /tw-local-secret:([A-Za-z_][A-Za-z0-9_]*)/g;
const OUTPUT_KEY_PATTERN = /^[A-Za-z_][A-Za-z0-9_-]{0,63}$/;
const EXIT_STATUS = { succeeded: 0, waiting: 3, failed: 1, errored: 1 };

function list(value) {
  return Array.isArray(value) ? value : [];
}

function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

// Whether the lower-cased host is allowed by one of the network entries:
// "*.example.com" matches names below example.com, not example.com itself;
// any other entry matches the equal name.
export function hostAllowed(host, network) {
  for (const raw of list(network)) {
    const entry = String(raw).toLowerCase();
    if (entry.startsWith('*.')) {
      const ending = entry.slice(1);
      if (host.endsWith(ending) && host.length > ending.length) return true;
    } else if (host === entry) {
      return true;
    }
  }
  return false;
}

// Replaces every placeholder in `text` by its local value.
export function openPlaceholders(text, secretValues) {
  return String(text).replace(PLACEHOLDER_PATTERN, (_, name) => {
    if (!Object.prototype.hasOwnProperty.call(secretValues, name)) {
      throw new Error(`secret ${name} has no local value: pass --secret ${name}=...`);
    }
    return String(secretValues[name]);
  });
}

// Whether `full` lies at or below `root` (both absolute).
function inside(root, full) {
  const rel = path.relative(root, full);
  return rel === '' || (rel !== '..' && !rel.startsWith('..' + path.sep) && !path.isAbsolute(rel));
}

function errorText(e) {
  if (e instanceof Error) return e.stack || e.message;
  try {
    return String(e);
  } catch {
    return Object.prototype.toString.call(e);
  }
}

// One run: the `tw` object, the gated fetch, and the dispatch of a script.
// `report` receives each report's text; `realFetch` is the fetch the gate
// calls.
export function createRun(config, { report, realFetch } = {}) {
  const say = report ?? ((text) => process.stderr.write(`[tw] ${text}\n`));
  const send = realFetch ?? globalThis.fetch;
  const secrets = list(config.secrets);
  const reveal = list(config.reveal);
  const network = list(config.network);
  const secretValues =
    config.secretValues && typeof config.secretValues === 'object' ? config.secretValues : {};
  const root = path.resolve(textOf(config.root) || '/');
  const folderDir = path.resolve(root, textOf(config.folderDir));
  const wholeUrlMessage = textOf(config.wholeUrlMessage);

  const st = {
    waiting: false,
    finished: false,
    failed: false,
    failure: '',
    runState: null,
    counter: 0,
    checks: new Map(),
    outcome: 'succeeded',
    error: '',
  };

  const openValue = (name) => {
    if (!Object.prototype.hasOwnProperty.call(secretValues, name)) {
      throw new Error(`secret ${name} has no local value: pass --secret ${name}=...`);
    }
    return String(secretValues[name]);
  };

  // The file a files.read or files.list path names, or null when it leaves
  // the workspace root (lexically or through a link): a module may read no
  // more locally than it can on the service.
  let realRoot;
  const resolveFile = async (p) => {
    const text = String(p);
    const full = text.startsWith('/') ? path.join(root, text) : path.join(folderDir, text);
    if (!inside(root, full)) return null;
    realRoot ??= await fsp.realpath(root).catch(() => root);
    const real = await fsp.realpath(full).catch(() => null);
    if (real === null || !inside(realRoot, real)) return null;
    return real;
  };

  const checkHandle = (check, id) => ({ ...check, update: (fields) => checks.update(id, fields) });
  const reportCheck = (check) => {
    const summary = textOf(check.summary);
    say(`check ${check.name}: ${check.status}${summary !== '' ? ` — ${summary}` : ''}`);
  };
  const checks = {
    async create(fields) {
      st.counter += 1;
      const check = { id: `check_local_${st.counter}`, status: 'queued', ...fields };
      st.checks.set(check.id, check);
      say(`check ${check.name}: ${check.status}`);
      return checkHandle(check, check.id);
    },
    async update(id, fields) {
      const kept = st.checks.get(id);
      if (kept === undefined) throw new Error(`no check ${id}`);
      Object.assign(kept, fields);
      reportCheck(kept);
      return checkHandle(kept, id);
    },
  };

  const tw = {
    secret(name) {
      if (!secrets.includes(name)) throw new Error(`secret ${name} is not listed in the trigger's secrets`);
      return PLACEHOLDER_PREFIX + name;
    },
    async revealSecret(name) {
      if (!reveal.includes(name)) throw new Error(`secret ${name} is not in the trigger's reveal`);
      return openValue(name);
    },
    async runToken() {
      if (!reveal.includes('RUN_TOKEN')) throw new Error("RUN_TOKEN is not in the trigger's reveal");
      return LOCAL_RUN_TOKEN;
    },
    callbackUrl(data) {
      if (data === undefined || data === null) return CALLBACK_URL;
      const pairs = Object.entries(data).map(([k, v]) => [k, String(v)]);
      return `${CALLBACK_URL}?${new URLSearchParams(pairs).toString()}`;
    },
    idempotencyKey(label) {
      return `run_local:${textOf(label)}`;
    },
    waitForCallback() {
      st.waiting = true;
    },
    finish() {
      st.finished = true;
    },
    fail(message) {
      st.failed = true;
      st.failure = textOf(message);
    },
    async setDetailsUrl(url) {
      const text = String(url);
      const parsed = new URL(text);
      if (parsed.protocol !== 'https:') throw new Error('a details URL must use https');
      say(`details: ${text}`);
    },
    async setOutput(key, value) {
      const k = String(key).trim();
      if (!OUTPUT_KEY_PATTERN.test(k)) throw new Error(`invalid output key ${JSON.stringify(k)}`);
      say(`output ${k}=${textOf(value)}`);
    },
    checks,
    files: {
      async read(p) {
        const file = await resolveFile(p);
        if (file === null) return null;
        try {
          return await fsp.readFile(file, 'utf8');
        } catch {
          return null;
        }
      },
      async list(p) {
        const dir = await resolveFile(p);
        if (dir === null) return null;
        const shown = String(p).replace(/\/$/, '');
        try {
          const names = await fsp.readdir(dir);
          const out = [];
          for (const name of names) {
            const info = await fsp.stat(path.join(dir, name));
            out.push({ name, path: `${shown}/${name}`, kind: info.isDirectory() ? 'dir' : 'file' });
          }
          return out;
        } catch {
          return null;
        }
      },
    },
    changeset: {
      async get() {
        return null;
      },
    },
    state: {
      async get() {
        return st.runState;
      },
      async set(value) {
        st.runState = value === undefined ? null : value;
      },
    },
  };

  // The dispatcher's gate in front of the real fetch.
  async function gatedFetch(input, options) {
    const isRequest = typeof Request !== 'undefined' && input instanceof Request;
    let urlText;
    if (input instanceof URL) urlText = input.href;
    else if (isRequest) urlText = input.url;
    else urlText = String(input);
    if (urlText.trimStart().startsWith(PLACEHOLDER_PREFIX)) throw new TypeError(wholeUrlMessage);
    const parsed = new URL(urlText);
    if (parsed.protocol !== 'https:') {
      throw new TypeError(`trigger scripts may only use https (${parsed.protocol})`);
    }
    if (parsed.username !== '' || parsed.password !== '') {
      throw new TypeError('trigger scripts may not send URL credentials');
    }
    const host = parsed.hostname.toLowerCase();
    if (!hostAllowed(host, network)) throw new TypeError(`${host} is not in the automation's network`);
    const target = new URL(openPlaceholders(urlText, secretValues));
    if (target.origin !== parsed.origin) {
      throw new TypeError('secret placeholders may not change the request origin');
    }
    const opts = options ?? {};
    const given = opts.headers ?? (isRequest ? input.headers : undefined);
    const headers = new Headers();
    for (const [name, value] of new Headers(given ?? undefined)) {
      headers.append(name, openPlaceholders(value, secretValues));
    }
    const body = typeof opts.body === 'string' ? openPlaceholders(opts.body, secretValues) : opts.body;
    const method = opts.method ?? 'GET';
    say(`fetch ${method} ${parsed.origin}${parsed.pathname}`);
    return send(target, { ...opts, method, headers, body, redirect: 'manual' });
  }

  const errored = (message) => {
    if (st.outcome === 'succeeded') {
      st.outcome = 'errored';
      st.error = message;
    }
  };
  // Awaits one handler call; what it throws makes the run errored.
  const call = async (fn) => {
    try {
      return { ok: true, value: await fn() };
    } catch (e) {
      errored(errorText(e));
      return { ok: false };
    }
  };

  // onEvent, then the callbacks; returns the exit status.
  async function dispatch(script) {
    const s = script ?? {};
    if (typeof s.onEvent !== 'function') {
      errored('the script exports no onEvent');
    } else {
      await call(() => s.onEvent(config.event, tw));
    }
    const bodies = list(config.callbacks);
    for (let i = 0; i < bodies.length; i++) {
      if (st.outcome !== 'succeeded' || st.failed || st.finished) break;
      if (!st.waiting) {
        say('onEvent did not call tw.waitForCallback(); the remaining callbacks are not sent');
        break;
      }
      if (typeof s.onCallback !== 'function') {
        errored('the script exports no onCallback');
        break;
      }
      const n = i + 1;
      const body = textOf(bodies[i]);
      say(`callback ${n}: POST ${Buffer.byteLength(body, 'utf8')} bytes`);
      const request = new Request(tw.callbackUrl(), {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body,
      });
      const res = await call(() => s.onCallback(request, tw));
      if (res.ok && res.value instanceof Response) say(`callback ${n} answered ${res.value.status}`);
    }
    if (st.outcome === 'succeeded' && st.failed) {
      st.outcome = 'failed';
      st.error = st.failure !== '' ? st.failure : 'the script failed the run';
    }
    if (st.outcome === 'succeeded' && !st.finished) {
      const open = [...st.checks.values()].some((c) => c.status === 'queued' || c.status === 'running');
      if (st.waiting || open) st.outcome = 'waiting';
    }
    say(`run ${st.outcome}${st.error !== '' ? `: ${st.error}` : ''}`);
    return EXIT_STATUS[st.outcome];
  }

  return { tw, fetch: gatedFetch, dispatch, state: st };
}

// The script of a module: its default export when it has one, else the
// module itself.
export function scriptOf(mod) {
  return mod.default !== undefined && mod.default !== null ? mod.default : mod;
}

async function main() {
  const config = JSON.parse(readFileSync(0, 'utf8'));
  const run = createRun(config);
  globalThis.fetch = run.fetch;
  const mod = await import(pathToFileURL(config.script).href);
  const status = await run.dispatch(scriptOf(mod));
  // Work the module left running is not waited for.
  process.exit(status);
}

// Run only as node's main module (the tests import this file). Node loads
// its main module by its real path, so both sides are compared resolved.
function isMain() {
  if (!process.argv[1]) return false;
  try {
    return realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (isMain()) await main();
