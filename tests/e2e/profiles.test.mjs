// Credential profiles over MCP with the official SDK client: redacted results, field-name-only
// audit entries, no secret in any result, the audit log or standard error, store failures as
// failed calls, and a store that Python's cryptography Fernet reads.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openHost, yamlLoad, fernetKey } from './lib/fake_host.mjs';
import { tempDir } from './lib/platform_tree.mjs';

const PYTHON = '/usr/bin/python3';

const SECRETS = {
  ib_password: 'ib-S3cr3t-Пароль-7f3a',
  cluster_password: 'cluster-S3cr3t-91bd',
  db_password: 'db-S3cr3t-c0ffee',
};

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

// A server on `stackRoot` (env secret backend, so no test touches a desktop keyring) that logs at
// its own level, so that standard error can be checked for secrets.
const startOn = (stackRoot, options = {}) => openHost({ stackRoot, logLevel: null, ...options });

describe('profile tools over MCP', () => {
  const work = tempDir('ondrel-e2e-profiles-');
  const stackRoot = path.join(work, 'stack');
  const key = fernetKey();
  const texts = [];
  let h;

  async function call(name, args = {}) {
    const answer = await h.call(name, args);
    texts.push(answer.text);
    return answer;
  }

  before(async () => {
    h = await startOn(stackRoot, { env: { MCP_ONDREL_KEY: key } });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('the four tools are declared at positions 5-8 with their annotations and parameters', async () => {
    const { tools } = await h.client.listTools();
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
    const entry = h.audit().at(-1);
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
    assert.deepEqual(h.audit().at(-1).args, { name: 'erp', fields: ['note'] });

    const described = await yamlLoad((await call('describe_profile', { name: 'erp' })).text);
    assert.deepEqual(described.profile, doc.profile);
    const listed = await yamlLoad((await call('list_profiles')).text);
    assert.equal(listed.count, 1);
    assert.deepEqual(listed.profiles.erp, doc.profile);
  });

  test('refusals are error results and are not audited', async () => {
    const before = h.audit().length;
    for (const [args, message] of [
      [{ name: 'x', kind: 'File' }, "kind must be 'file' or 'server'"],
      [{ name: 'x', dbms: 'oracle' }, "dbms must be 'postgresql' or 'mssql'"],
      [{ name: 'x', platform_version: '8.3.x' }, 'platform_version must be dot-separated numbers such as 8.3.25 or 8.3.25.1257'],
    ]) {
      const { result, text } = await call('set_profile', { ...args, ib_password: SECRETS.ib_password });
      assert.ok(!result.isError);
      assert.deepEqual(await yamlLoad(text), { status: 'error', error: message });
    }
    assert.equal(h.audit().length, before);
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
    const [ok, noop] = h.audit().slice(-2);
    assert.deepEqual([ok.tool, ok.status, noop.status], ['delete_profile', 'ok', 'noop']);
  });

  test('no secret value appears in any result, the audit log or standard error', () => {
    const audit = fs.readFileSync(path.join(stackRoot, 'logs', 'audit.log'), 'utf8');
    for (const secret of [...Object.values(SECRETS), key]) {
      for (const text of texts) assert.ok(!text.includes(secret), `result holds a secret: ${text}`);
      assert.ok(!audit.includes(secret), 'audit log holds a secret');
      assert.ok(!h.host.stderr().includes(secret), 'stderr holds a secret');
    }
  });
});

describe('profile store without its key', () => {
  const work = tempDir('ondrel-e2e-nokey-');
  const stackRoot = path.join(work, 'stack');
  let h;

  before(async () => {
    // A store written with a key this server never gets.
    const writer = await startOn(stackRoot, { transport: 'sse' });
    await writer.call('set_profile', { name: 'p', kind: 'file' });
    await writer.stop();
    h = await startOn(stackRoot, { transport: 'sse', env: { MCP_ONDREL_KEY: '' } });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('reading tools fail as calls; set_profile fails as an audited error result', async () => {
    const message = /^secret_backend=env but \$MCP_ONDREL_KEY is not set\. Generate one with: /;
    for (const [name, args] of [
      ['list_profiles', {}],
      ['describe_profile', { name: 'p' }],
      ['delete_profile', { name: 'p' }],
      ['set_profile', { name: 'p', note: 'n' }],
    ]) {
      const result = await h.client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.match(result.content[0].text, /MCP_ONDREL_KEY is not set/, name);
    }
    // set_profile on a fresh stack reaches the write, so its failure is an error result.
    fs.rmSync(path.join(stackRoot, 'secrets', 'secrets.enc'));
    const result = await h.client.callTool({ name: 'set_profile', arguments: { name: 'q', db_password: 'pw-xyz-123' } });
    assert.ok(!result.isError);
    const doc = await yamlLoad(result.content[0].text);
    assert.equal(doc.status, 'error');
    assert.match(doc.error, message);
    const entry = h.audit().at(-1);
    assert.deepEqual([entry.tool, entry.status, entry.args], ['set_profile', 'error', { name: 'q' }]);
    assert.match(entry.detail, message);
  });
});
