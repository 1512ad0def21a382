// Benchmarks of tw mcp through the official client (run by bench/run-mcp).
//
//   node mcp_bench.mjs protocol TW_BINARY ROUNDS
//       ping, tools/list and a call refused before any server call, against
//       tw mcp (no --slice) and against the SDK stand-in; p50, p99, calls/s.
//   node mcp_bench.mjs calls TW_BINARY SLICE TOOL ARGS_JSON COUNT
//       COUNT calls of one tool in one session; prints the time taken and
//       the last result's size.
//
// tw gets HOME, TW_SERVER_ADDR and TW_TOKEN from this process.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = {};
for (const k of ['HOME', 'TW_SERVER_ADDR', 'TW_TOKEN', 'TW_CLIENT_CACHE_DIR']) {
  if (process.env[k] !== undefined) env[k] = process.env[k];
}

async function connect(command, args) {
  const client = new Client({ name: 'tw-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env, stderr: 'inherit' }));
  return client;
}

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  const total = ms.reduce((a, b) => a + b, 0);
  return `p50 ${q(0.5).toFixed(3)} ms  p99 ${q(0.99).toFixed(3)} ms  ${(ms.length / (total / 1000)).toFixed(0)} calls/s`;
}

async function protocol(tw, rounds) {
  // The stand-in lists the same tools as tw, so that tools/list carries the
  // same answer to the same client on both sides.
  const probe = await connect(tw, ['mcp']);
  env.STANDIN_TOOLS = JSON.stringify((await probe.listTools()).tools);
  await probe.close();
  for (const [name, cmd, args] of [['tw mcp', tw, ['mcp']],
    ['stand-in', process.execPath, [path.join(here, 'standin_server.mjs')]]]) {
    const client = await connect(cmd, args);
    const ops = {
      ping: () => client.ping(),
      'tools/list': () => client.listTools(),
      'refused call': () => client.callTool({ name: 'read_file', arguments: { path: 'a.txt' } }),
    };
    for (const [op, fn] of Object.entries(ops)) {
      for (let i = 0; i < 50; i++) await fn();  // warm up
      const ms = [];
      for (let i = 0; i < rounds; i++) {
        const t = process.hrtime.bigint();
        await fn();
        ms.push(Number(process.hrtime.bigint() - t) / 1e6);
      }
      console.log(`${name.padEnd(9)} ${op.padEnd(13)} ${stats(ms)}`);
    }
    await client.close();
  }
}

async function calls(tw, slice, tool, argsJSON, count) {
  const client = await connect(tw, ['mcp', '--slice', slice]);
  const args = JSON.parse(argsJSON);
  const ms = [];
  let last;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const t = process.hrtime.bigint();
    last = await client.callTool({ name: tool, arguments: args }, undefined, { timeout: 600000 });
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (last.isError) throw new Error(JSON.stringify(last.structuredContent));
  }
  const total = Number(process.hrtime.bigint() - t0) / 1e6;
  const sc = last.structuredContent;
  console.log(`${tool} x${count}: ${total.toFixed(0)} ms total, ${stats(ms)}` +
    (sc.files_searched !== undefined ? `, files searched ${sc.files_searched}, matches ${sc.matches.length}` : '') +
    (sc.size !== undefined ? `, size ${sc.size}, returned ${(sc.content ?? '').length}` : ''));
  await client.close();
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'protocol') await protocol(rest[0], Number(rest[1] ?? 1000));
else if (mode === 'calls') await calls(rest[0], rest[1], rest[2], rest[3], Number(rest[4] ?? 1));
else { console.error('usage: mcp_bench.mjs protocol|calls ...'); process.exit(2); }
