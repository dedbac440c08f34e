// The official MCP TypeScript clients against the example server: the 1.x client at each
// session revision, the 2.x client pinned to the stateless one, and a crowd of 1.x clients at
// once beside idle sockets, with the server's default limits. Usage: node check.mjs URL
import assert from 'node:assert/strict';
import net from 'node:net';
import { Client as SessionClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as SessionTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const url = new URL(process.argv[2]);
const clientInfo = { name: 'velmor-interop', version: '1.0.0' };
const tool = 'host_snapshot';

// The 1.x client always asks for its latest revision: this asks for the one given instead.
class RevisionTransport extends SessionTransport {
  constructor(revision) {
    super(url);
    this.revision = revision;
  }
  send(message, options) {
    if (message.method === 'initialize') message = { ...message, params: { ...message.params, protocolVersion: this.revision } };
    return super.send(message, options);
  }
}

async function openSession(revision) {
  const transport = new RevisionTransport(revision);
  const client = new SessionClient(clientInfo);
  await client.connect(transport);
  assert.equal(transport.protocolVersion, revision);
  assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
  return { client, transport };
}

async function toolRoundTrip(client) {
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === tool), `tools/list names ${tool}`);
  const result = await client.callTool({ name: tool, arguments: {} });
  assert.equal(result.isError, false);
  assert.equal(typeof result.structuredContent, 'object');
}

async function sessionRevision(revision) {
  const { client, transport } = await openSession(revision);
  assert.equal(client.getServerVersion().name, 'velmor-example');
  await toolRoundTrip(client);
  await client.ping();
  const ended = transport.sessionId;
  await transport.terminateSession();
  await client.close();
  const second = await openSession(revision);
  assert.notEqual(second.transport.sessionId, ended);
  await second.client.ping();
  await second.transport.terminateSession();
  await second.client.close();
}

async function stateless() {
  const client = new Client(clientInfo, { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  await client.connect(new StreamableHTTPClientTransport(url));
  assert.equal(client.getProtocolEra(), 'modern');
  assert.equal(client.getServerVersion()?.name, 'velmor-example');
  const discovered = await client.discover();
  assert.deepEqual(discovered.supportedVersions, ['2026-07-28']);
  await toolRoundTrip(client);
  await client.close();
}

// Users start each client in a Node process of its own, whose fetch pools its connections
// (several at once, each kept 4 s after use). One pool per client does the same here: the Agent
// class of Node's own fetch, reached through the global dispatcher that fetch registers.
function pooledFetch() {
  const Agent = globalThis[Symbol.for('undici.globalDispatcher.1')]?.constructor;
  assert.ok(Agent, "Node's fetch registers its dispatcher once it has fetched");
  const dispatcher = new Agent();
  return { fetch: (input, init) => fetch(input, { ...init, dispatcher }), dispatcher };
}

async function crowdClient() {
  const { fetch, dispatcher } = pooledFetch();
  try {
    const transport = new SessionTransport(url, { fetch });
    const client = new SessionClient(clientInfo);
    await client.connect(transport);
    await toolRoundTrip(client);
    await transport.terminateSession();
    await client.close();
    return dispatcher;  // its connections stay open, as after a user's session
  } catch (e) {
    dispatcher.destroy();
    throw e;
  }
}

function idleSocket() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname, () => resolve(socket)).on('error', reject);
  });
}

async function crowd(clients = 200, idle = 64) {
  const sockets = await Promise.all(Array.from({ length: idle }, idleSocket));
  try {
    const results = await Promise.allSettled(Array.from({ length: clients }, crowdClient));
    const failed = results.filter((r) => r.status === 'rejected');
    await Promise.all(results.filter((r) => r.status === 'fulfilled').map((r) => r.value.destroy()));
    assert.equal(failed.length, 0, `${failed.length} of ${clients} clients failed, the first: ${failed[0]?.reason?.stack}`);
  } finally {
    sockets.forEach((s) => s.destroy());
  }
}

// The server was just started: wait until it answers.
async function listening() {
  for (let tries = 1; !(await fetch(new URL('/health', url)).then((r) => r.ok, () => false)); tries += 1) {
    if (tries === 100) throw new Error(`no answer from ${url.origin}/health`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

await listening();
const checks = [
  ...['2025-03-26', '2025-06-18', '2025-11-25'].map((r) => [`1.x client, session at ${r}`, () => sessionRevision(r)]),
  ['2.x client pinned to 2026-07-28', stateless],
  ['200 1.x clients at once, each pooling its connections, beside 64 idle sockets', () => crowd()],
];
let failed = 0;
for (const [what, check] of checks) {
  try {
    await check();
    console.log(`ok      ${what}`);
  } catch (e) {
    failed += 1;
    console.log(`FAILED  ${what}: ${e?.stack ?? e}`);
  }
}
process.exit(failed ? 1 : 0);
