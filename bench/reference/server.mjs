// Reference MCP server for the process benchmarks, written with the official TypeScript SDK:
// the same routes as mcp-ondrel (/health, SSE at /sse + /messages, Streamable HTTP at /mcp)
// and an equivalent `echo` tool returning the same YAML text.
// Usage: node server.mjs <port>
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const port = Number(process.argv[2] ?? 8773);

function newServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' }, { instructions: 'Reference server.' });
  server.registerTool(
    'echo',
    {
      description: 'Test tool: returns its text.',
      inputSchema: { text: z.string().describe('Text to return') },
      annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
    },
    async ({ text }) => ({ content: [{ type: 'text', text: `status: ok\ntext: ${text}\n` }] }),
  );
  return server;
}

const sse = new Map();
const streamable = new Map();

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, `http://${req.headers.host}`);
  try {
    if (req.method === 'GET' && url.pathname === '/health') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ status: 'ok', server: 'reference', stack_root: '/' }));
    } else if (req.method === 'GET' && url.pathname === '/sse') {
      const transport = new SSEServerTransport('/messages', res);
      sse.set(transport.sessionId, transport);
      res.on('close', () => sse.delete(transport.sessionId));
      await newServer().connect(transport);
    } else if (req.method === 'POST' && url.pathname === '/messages') {
      const transport = sse.get(url.searchParams.get('sessionId'));
      if (!transport) {
        res.writeHead(404).end('Could not find session');
        return;
      }
      await transport.handlePostMessage(req, res, await readBody(req));
    } else if (url.pathname === '/mcp') {
      const id = req.headers['mcp-session-id'];
      let transport = id ? streamable.get(id) : undefined;
      if (!transport) {
        if (id) {
          res.writeHead(404).end('Session not found');
          return;
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (sid) => streamable.set(sid, transport),
        });
        transport.onclose = () => transport.sessionId && streamable.delete(transport.sessionId);
        await newServer().connect(transport);
      }
      await transport.handleRequest(req, res, req.method === 'POST' ? await readBody(req) : undefined);
    } else {
      res.writeHead(404).end();
    }
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});
httpServer.listen(port, '127.0.0.1');
