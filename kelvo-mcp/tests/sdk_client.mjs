// A real MCP client (the TypeScript SDK) drives kelvo-mcp over stdio against a small fake service.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const mcpBinary = process.argv[2];
const watchdog = setTimeout(() => {
  console.error("sdk client: timed out");
  process.exit(1);
}, 60000);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kmcp-sdk-"));
const socketPath = path.join(dir, "core.sock");
const requests = [];
const status = { proxyPort: 9400, paused: false, decryptHosts: ["api.example.test"], flowCount: 3,
                 oldestFlowTs: 1700000000123 };

function answer(req) {
  if (req.method === "hello") {
    return { id: req.id, result: { acceptedClientKind: "mcp", coreVersion: "0.1.0", pid: 1, protocolVersion: 1 } };
  }
  if (req.method === "mcp.status") return { id: req.id, result: status };
  return { id: req.id, error: { code: "unknown_method", message: req.method } };
}

const server = net.createServer((conn) => {
  let buf = "";
  conn.on("data", (data) => {
    buf += data;
    for (let i = buf.indexOf("\n"); i >= 0; i = buf.indexOf("\n")) {
      const req = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      requests.push(req);
      conn.write(JSON.stringify(answer(req)) + "\n");
    }
  });
});
await new Promise((resolve) => server.listen(socketPath, resolve));

const transport = new StdioClientTransport({
  command: mcpBinary,
  args: [],
  env: { ...process.env, KELVO_MCP_SOCKET: socketPath },
  stderr: "pipe",
});
const client = new Client({ name: "kelvo-sdk-test", version: "1.0.0" });
await client.connect(transport);

assert.deepEqual(client.getServerVersion(), { name: "kelvo", version: "0.1.0" });
assert.deepEqual(client.getServerCapabilities(), { tools: {} });

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name), ["list_flows", "get_flow", "get_capture_status", "get_findings",
                                            "list_pages", "get_console_messages", "evaluate_js"]);
assert.deepEqual(tools.find((t) => t.name === "evaluate_js").inputSchema.required, ["page_handle", "expression"]);

const result = await client.callTool({ name: "get_capture_status", arguments: {} });
assert.equal(result.isError, false);
assert.equal(result.content.length, 1);
assert.equal(result.content[0].type, "text");
assert.deepEqual(JSON.parse(result.content[0].text), {
  decrypt_allowlist: ["api.example.test"], flow_count: 3, oldest_flow_time: 1700000000123, paused: false,
  proxy_port: 9400,
});
assert.deepEqual(requests.map((r) => r.method), ["hello", "mcp.status"]);

// A refused argument is a JSON-RPC error, which the SDK raises.
await assert.rejects(client.callTool({ name: "get_flow", arguments: { flow_id: "7" } }),
                     (err) => err.code === -32602 && /argument flow_id must be a non-negative integer/.test(err.message));
assert.deepEqual(await client.ping(), {});

await client.close();
server.close();
fs.rmSync(dir, { recursive: true, force: true });
clearTimeout(watchdog);
console.log("sdk client: initialize, tools/list, tools/call and ping passed");
