// A minimal MCP server written with the SDK's own server classes: the
// yardstick the protocol benchmark measures tw mcp against. It lists the
// tools given as JSON in STANDIN_TOOLS (the benchmark passes tw's own),
// else one, read_file; every call is refused the way tw refuses a call
// without a slice, before any work.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const server = new Server({ name: 'stand-in', version: '0.0.0' }, { capabilities: { tools: {} } });
const tools = process.env.STANDIN_TOOLS ? JSON.parse(process.env.STANDIN_TOOLS) : [{ name: 'read_file',
  description: 'Read a file.', inputSchema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] } }];
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async () => {
  const error = { code: 'slice_required', message: 'no slice given' };
  return { content: [{ type: 'text', text: JSON.stringify({ error }, null, 2) }], isError: true,
    structuredContent: { error } };
});
await server.connect(new StdioServerTransport());
