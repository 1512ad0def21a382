// Drives `tw mcp` with the official MCP client, as an agent's client would:
// the client starts tw as its child with only the variables it is given.
//
//   node client_check.mjs TW_BINARY [tw mcp flags...]
//
// Reads TW_SERVER_ADDR, TW_TOKEN and HOME from its own environment and hands
// exactly those to tw. Prints one line per check; exits 1 on the first
// failure.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [tw, ...flags] = process.argv.slice(2);
const env = {};
for (const k of ['HOME', 'TW_SERVER_ADDR', 'TW_TOKEN', 'TW_WEB_URL']) {
  if (process.env[k] !== undefined) env[k] = process.env[k];
}

// Records every message both ways around the real transport.
class Recording {
  constructor(inner) {
    this.inner = inner;
    this.sent = [];
    this.received = [];
  }
  async start() {
    this.inner.onmessage = (m) => {
      this.received.push(m);
      this.onmessage?.(m);
    };
    this.inner.onclose = () => this.onclose?.();
    this.inner.onerror = (e) => this.onerror?.(e);
    await this.inner.start();
  }
  async send(m) {
    this.sent.push(m);
    await this.inner.send(m);
  }
  async close() {
    await this.inner.close();
  }
}

const transport = new Recording(
  new StdioClientTransport({ command: tw, args: ['mcp', ...flags], env, stderr: 'inherit' }));
const client = new Client({ name: 'tw-test', version: '1.0.0' });

function check(name, fn) {
  return Promise.resolve()
    .then(fn)
    .then(() => console.log(`ok ${name}`))
    .catch((e) => {
      console.log(`FAIL ${name}: ${e.message}`);
      process.exit(1);
    });
}

await check('connect', () => client.connect(transport));
await check('version negotiation', () => {
  const asked = transport.sent.find((m) => m.method === 'initialize').params.protocolVersion;
  const answered = transport.received.find((m) => m.id === transport.sent[0].id).result.protocolVersion;
  console.log(`client asked ${asked}, tw answered ${answered}`);
  assert.equal(answered, '2025-06-18');
  assert.equal(client.getServerVersion().name, 'tarnwick');
  assert.match(client.getInstructions(), /create_changeset/);
});
await check('tools/list', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['read_file', 'list_directory', 'search', 'history', 'blame',
    'create_changeset', 'get_changeset', 'submit_changeset']);
});
await check('read_file', async () => {
  const r = await client.callTool({ name: 'read_file', arguments: { path: 'a.txt' } });
  assert.equal(r.isError, false);
  assert.equal(r.structuredContent.content, 'hello\n');
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
});
await check('a tool error is a result', async () => {
  const r = await client.callTool({ name: 'read_file', arguments: { path: 'missing.txt' } });
  assert.equal(r.isError, true);
  assert.equal(r.structuredContent.error.code, 'notfound');
});
await check('create_changeset and submit', async () => {
  const r = await client.callTool({ name: 'create_changeset', arguments: {
    title: 'From the client', submit: true,
    edits: [{ op: 'write', path: 'b.txt', content: 'written\n' }] } });
  assert.equal(r.isError, false, JSON.stringify(r));
  assert.ok(r.structuredContent.commit_id, JSON.stringify(r.structuredContent));
  const read = await client.callTool({ name: 'read_file', arguments: { path: 'b.txt' } });
  assert.equal(read.structuredContent.content, 'written\n');
});
await check('unknown tool is a protocol error', async () => {
  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), /no tool named nope/);
});
await check('ping', () => client.ping());
await check('close', () => client.close());
