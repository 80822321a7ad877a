// Credential profiles over MCP with the official SDK client: redacted results, field-name-only
// audit entries, no secret in any result, the audit log or standard error, store failures as
// failed calls, and a store that Python's cryptography Fernet reads.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './lib/server.mjs';

const BINARY = process.env.ONDREL_BINARY;
const PYTHON = '/usr/bin/python3';

const SECRETS = {
  ib_password: 'ib-S3cr3t-Пароль-7f3a',
  cluster_password: 'cluster-S3cr3t-91bd',
  db_password: 'db-S3cr3t-c0ffee',
};

function tempRoot(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

function fernetKey() {
  return crypto.randomBytes(32).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
}

// Runs Python without blocking the event loop (the SDK client keeps talking meanwhile).
function python(args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn(PYTHON, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    child.stdin.end(input);
  });
}

// The result text read back by an independent YAML reader (PyYAML).
async function yamlLoad(text) {
  const r = await python(['-c', 'import sys,yaml,json; print(json.dumps(yaml.safe_load(sys.stdin.read())))'], text);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

function auditEntries(stackRoot) {
  const file = path.join(stackRoot, 'logs', 'audit.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// A settings file that pins the env backend, so no test ever touches a desktop keyring.
function configFor(stackRoot) {
  const file = path.join(stackRoot, 'ondrel-test.yaml');
  fs.writeFileSync(file, `stack_root: ${JSON.stringify(stackRoot)}\nsecret_backend: env\n`);
  return file;
}

describe('profile tools over MCP', () => {
  const stackRoot = tempRoot('ondrel-e2e-profiles-');
  const key = fernetKey();
  const texts = [];
  let server;
  let client;

  async function call(name, args = {}) {
    const result = await client.callTool({ name, arguments: args });
    const text = result.content.map((c) => c.text ?? '').join('');
    texts.push(text);
    return { result, text };
  }

  before(async () => {
    server = await startServer({
      binary: BINARY,
      extraArgs: ['--config', configFor(stackRoot)],
      env: { MCP_ONDREL_KEY: key, DBUS_SESSION_BUS_ADDRESS: '' },
    });
    client = await server.connect('streamable-http');
  });

  after(async () => {
    if (server) await server.stop();
    fs.rmSync(stackRoot, { recursive: true, force: true });
  });

  test('the four tools are declared at positions 5-8 with their annotations and parameters', async () => {
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    const at = names.indexOf('list_profiles');
    assert.equal(at, 4, 'the profile family follows the four discovery tools');
    assert.deepEqual(names.slice(at, at + 4), ['list_profiles', 'describe_profile', 'set_profile', 'delete_profile']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.list_profiles.annotations.readOnlyHint, true);
    assert.equal(byName.describe_profile.annotations.readOnlyHint, true);
    assert.equal(byName.set_profile.annotations.readOnlyHint, false);
    assert.equal(byName.delete_profile.annotations.destructiveHint, true);
    const params = Object.keys(byName.set_profile.inputSchema.properties);
    assert.deepEqual(params.slice(-3), ['note', 'platform_version', 'replace']);
    assert.deepEqual(byName.set_profile.inputSchema.required, ['name']);
  });

  test('a fresh stack lists no profiles', async () => {
    const { result, text } = await call('list_profiles');
    assert.ok(!result.isError);
    assert.deepEqual(await yamlLoad(text), { status: 'ok', count: 0, profiles: {} });
  });

  test('set_profile stores secrets, shows ***set*** and audits field names only', async () => {
    const { result, text } = await call('set_profile', {
      name: 'erp',
      kind: 'server',
      srvr: 'srv1c:1541',
      ref: 'erp',
      ib_user: 'Администратор',
      platform_version: '8.3.25',
      ...SECRETS,
    });
    assert.ok(!result.isError, text);
    const doc = await yamlLoad(text);
    assert.equal(doc.status, 'ok');
    assert.equal(doc.action, 'created');
    assert.deepEqual(doc.profile, {
      kind: 'server',
      srvr: 'srv1c:1541',
      ref: 'erp',
      ib_user: 'Администратор',
      ib_password: '***set***',
      cluster_password: '***set***',
      db_password: '***set***',
      platform_version: '8.3.25',
    });
    const entry = auditEntries(stackRoot).at(-1);
    assert.equal(entry.tool, 'set_profile');
    assert.equal(entry.status, 'ok');
    assert.equal(entry.detail, 'created');
    assert.deepEqual(entry.args, {
      name: 'erp',
      fields: ['cluster_password', 'db_password', 'ib_password', 'ib_user', 'kind', 'platform_version', 'ref', 'srvr'],
    });
  });

  test('an update with only note keeps the rest; describe and list stay redacted', async () => {
    const { text } = await call('set_profile', { name: 'erp', note: 'nightly copy' });
    const doc = await yamlLoad(text);
    assert.equal(doc.action, 'updated');
    assert.equal(doc.profile.ib_password, '***set***');
    assert.equal(doc.profile.note, 'nightly copy');
    assert.deepEqual(auditEntries(stackRoot).at(-1).args, { name: 'erp', fields: ['note'] });

    const described = await yamlLoad((await call('describe_profile', { name: 'erp' })).text);
    assert.deepEqual(described.profile, doc.profile);
    const listed = await yamlLoad((await call('list_profiles')).text);
    assert.equal(listed.count, 1);
    assert.deepEqual(listed.profiles.erp, doc.profile);
  });

  test('refusals are error results and are not audited', async () => {
    const before = auditEntries(stackRoot).length;
    for (const [args, message] of [
      [{ name: 'x', kind: 'File' }, "kind must be 'file' or 'server'"],
      [{ name: 'x', dbms: 'oracle' }, "dbms must be 'postgresql' or 'mssql'"],
      [{ name: 'x', platform_version: '8.3.x' }, 'platform_version must be dot-separated numbers such as 8.3.25 or 8.3.25.1257'],
    ]) {
      const { result, text } = await call('set_profile', { ...args, ib_password: SECRETS.ib_password });
      assert.ok(!result.isError);
      assert.deepEqual(await yamlLoad(text), { status: 'error', error: message });
    }
    assert.equal(auditEntries(stackRoot).length, before);
    const missing = await yamlLoad((await call('describe_profile', { name: "o'brien" })).text);
    assert.deepEqual(missing, { status: 'error', error: `no such profile: "o'brien"` });
  });

  test('Python cryptography decrypts the store the server wrote', async () => {
    const store = path.join(stackRoot, 'secrets', 'secrets.enc');
    assert.equal(fs.statSync(store).mode & 0o777, 0o600);
    const r = await python([
      '-c',
      'import sys,json; from cryptography.fernet import Fernet; print(json.dumps(json.loads(Fernet(sys.argv[1]).decrypt(open(sys.argv[2],"rb").read()))))',
      key,
      store,
    ]);
    assert.equal(r.status, 0, r.stderr);
    const doc = JSON.parse(r.stdout);
    assert.equal(doc.version, 1);
    assert.equal(doc.profiles.erp.ib_password, SECRETS.ib_password);
  });

  test('delete_profile deletes, then reports no such profile and audits noop', async () => {
    assert.deepEqual(await yamlLoad((await call('delete_profile', { name: 'erp' })).text), {
      status: 'ok',
      name: 'erp',
      action: 'deleted',
    });
    assert.deepEqual(await yamlLoad((await call('delete_profile', { name: 'erp' })).text), {
      status: 'error',
      error: "no such profile: 'erp'",
    });
    const [ok, noop] = auditEntries(stackRoot).slice(-2);
    assert.deepEqual([ok.tool, ok.status, noop.status], ['delete_profile', 'ok', 'noop']);
  });

  test('no secret value appears in any result, the audit log or standard error', () => {
    const audit = fs.readFileSync(path.join(stackRoot, 'logs', 'audit.log'), 'utf8');
    for (const secret of [...Object.values(SECRETS), key]) {
      for (const text of texts) assert.ok(!text.includes(secret), `result holds a secret: ${text}`);
      assert.ok(!audit.includes(secret), 'audit log holds a secret');
      assert.ok(!server.stderr().includes(secret), 'stderr holds a secret');
    }
  });
});

describe('profile store without its key', () => {
  const stackRoot = tempRoot('ondrel-e2e-nokey-');
  let server;
  let client;

  before(async () => {
    // A store written with a key this server never gets.
    const writer = await startServer({
      binary: BINARY,
      extraArgs: ['--config', configFor(stackRoot)],
      env: { MCP_ONDREL_KEY: fernetKey(), DBUS_SESSION_BUS_ADDRESS: '' },
    });
    const c = await writer.connect('sse');
    await c.callTool({ name: 'set_profile', arguments: { name: 'p', kind: 'file' } });
    await writer.stop();
    server = await startServer({
      binary: BINARY,
      extraArgs: ['--config', configFor(stackRoot)],
      env: { MCP_ONDREL_KEY: '', DBUS_SESSION_BUS_ADDRESS: '' },
    });
    client = await server.connect('sse');
  });

  after(async () => {
    if (server) await server.stop();
    fs.rmSync(stackRoot, { recursive: true, force: true });
  });

  test('reading tools fail as calls; set_profile fails as an audited error result', async () => {
    const message = /^secret_backend=env but \$MCP_ONDREL_KEY is not set\. Generate one with: /;
    for (const [name, args] of [
      ['list_profiles', {}],
      ['describe_profile', { name: 'p' }],
      ['delete_profile', { name: 'p' }],
      ['set_profile', { name: 'p', note: 'n' }],
    ]) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.match(result.content[0].text, /MCP_ONDREL_KEY is not set/, name);
    }
    // set_profile on a fresh stack reaches the write, so its failure is an error result.
    fs.rmSync(path.join(stackRoot, 'secrets', 'secrets.enc'));
    const result = await client.callTool({ name: 'set_profile', arguments: { name: 'q', db_password: 'pw-xyz-123' } });
    assert.ok(!result.isError);
    const doc = await yamlLoad(result.content[0].text);
    assert.equal(doc.status, 'error');
    assert.match(doc.error, message);
    const entry = auditEntries(stackRoot).at(-1);
    assert.deepEqual([entry.tool, entry.status, entry.args], ['set_profile', 'error', { name: 'q' }]);
    assert.match(entry.detail, message);
  });
});
