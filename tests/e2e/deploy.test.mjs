// The deploy service over MCP on a fake 1C host whose platform programs are the stand-in
// (onec-emulator): an agent uploads an extension whose module does not compile, is told where,
// fixes and re-sends it, passes the gate, and publishes into a test copy; malformed XML fails the
// load; a newer dry-run verification closes the gate again. No secret in results or the audit log.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { makePlatformTree, tempDir } from './lib/platform_tree.mjs';
import { openHost } from './lib/fake_host.mjs';
import { emulatorBinary, emulatorEnv, writeInfobase, readInfobase } from '../emulator/fixture.mjs';

const SECRET = 'pw s3cret';
const PROFILE = 'Бухгалтерия';
const CONFIGURATION = `<?xml version="1.0" encoding="UTF-8"?>
<MetaDataObject xmlns="urn:onec-emulator:metadata" version="2.18">
\t<Configuration>
\t\t<Properties>
\t\t\t<Name>Ext1</Name>
\t\t</Properties>
\t</Configuration>
</MetaDataObject>
`;
const MODULE_PATH = 'CommonModules/Tools/Ext/Module.bsl';
const BROKEN_MODULE = 'Процедура Старт() Экспорт\n\tВозврат;\nКонецПроцедуры\n\nФункция Сумма(А, Б)\n\tВозврат А + Б;\n';
const FIXED_MODULE = `${BROKEN_MODULE}КонецФункции\n`;

const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');
const stored = (text) => Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(text.replace(/\n/g, '\r\n'))]);

describe('deploy service on a fake 1C host', () => {
  const work = tempDir('ondrel-e2e-deploy-');
  const stackRoot = path.join(work, 'stack');
  const base = path.join(work, 'bases', 'buh');
  const testCopy = path.join(work, 'copies', 'buh-test');
  const tree = makePlatformTree({
    program: emulatorBinary(),
    builds: [{ version: '8.3.24.1467', capabilities: ['designer', 'ibcmd', 'rac'] }],
  });
  const ext = (task) => path.join(stackRoot, 'data', 'tasks', 'default', task, 'ext');
  const scratch = (task) => path.join(stackRoot, 'data', 'backups', 'scratch', `config-${task}`);
  const files = (module) => [
    { path: 'Configuration.xml', text: CONFIGURATION },
    { path: MODULE_PATH, text: module, sha1: sha1(module) },
    { path: 'Pictures/logo.bin', content_b64: Buffer.from([0, 1, 2, 255]).toString('base64') },
  ];
  const texts = [];
  let h;

  const call = async (name, args) => {
    const out = await h.call(name, args);
    texts.push(out.text);
    return out;
  };

  before(async () => {
    await writeInfobase(base, { users: [{ name: 'Admin', password: SECRET }], data: { marker: 'buh' } });
    h = await openHost({ tree, stackRoot, env: emulatorEnv({}) });
    await h.setProfiles({
      [PROFILE]: { kind: 'file', file: base, ib_user: 'Admin', ib_password: SECRET },
      srv: { kind: 'server', srvr: 'srv1', ref: 'prod', ib_user: 'Admin', ib_password: SECRET },
    });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  test('the five tools sit together in catalogue order; the gate tools are slow, publishing a dry run', async () => {
    const { tools } = await h.client.listTools();
    const names = tools.map((t) => t.name);
    const at = names.indexOf('ext_sync');
    assert.deepEqual(names.slice(at, at + 5), ['ext_sync', 'ext_pull', 'list_tasks', 'ext_verify', 'ext_publish']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.ext_sync.inputSchema.required.sort(), ['files', 'task_id']);
    assert.equal(byName.ext_sync.inputSchema.properties.files.items.type, 'object');
    assert.equal(byName.ext_verify.inputSchema.properties.execute.default, true);
    assert.equal(byName.ext_publish.inputSchema.properties.execute.default, false);
    assert.equal(byName.list_tasks.inputSchema.properties.identity.default, '');
  });

  test("an agent's flow: a failing check, a fix sent alone, a pass, publishing into a test copy", async () => {
    // 1. Upload: text normalised, the client's digest of its LF text reported as different.
    const { data: sent } = await call('ext_sync', { task_id: 'Ext One', files: files(BROKEN_MODULE) });
    assert.equal(sent.status, 'ok', JSON.stringify(sent));
    assert.equal(sent.accepted, 3);
    assert.equal(sent.dir, ext('ext-one'));
    const [xml, module, bin] = sent.files;
    assert.deepEqual(module.fixed, ['line endings normalised', 'BOM added']);
    assert.equal(module.sha1, sha1(stored(BROKEN_MODULE)));
    assert.equal(module.sha1_claimed, sha1(BROKEN_MODULE));
    assert.equal(module.note, 'sha1 differs — the stored file was normalised or altered in transit');
    assert.equal(xml.action, 'written');
    assert.deepEqual(bin, { path: 'Pictures/logo.bin', sha1: sha1(Buffer.from([0, 1, 2, 255])), bytes: 4, action: 'written' });
    assert.deepEqual(fs.readFileSync(path.join(ext('ext-one'), MODULE_PATH)), stored(BROKEN_MODULE));

    // 2. The gate finds the missing КонецФункции: object, line and column.
    const { data: failed } = await call('ext_verify', { task_id: 'Ext One', profile: PROFILE, extension: 'Ext1' });
    assert.equal(failed.status, 'ok', JSON.stringify(failed));
    assert.deepEqual(Object.keys(failed), ['status', 'task', 'profile', 'platform', 'extension', 'executed', 'passed',
      'reason', 'scratch', 'diagnostics', 'error_count', 'steps']);
    assert.equal(failed.passed, false);
    assert.equal(failed.reason, 'CheckModules нашёл ошибки');
    assert.equal(failed.scratch, scratch('ext-one'));
    assert.equal(failed.error_count, 1);
    assert.deepEqual(failed.diagnostics[0], {
      object: 'CommonModule.Tools.Module', line: 5, col: 1,
      message: failed.diagnostics[0].message, scope: 'Ext1',
    });
    assert.match(failed.diagnostics[0].message, /Функция/);
    assert.equal(failed.steps.scratch.success, true);
    assert.equal(failed.steps.load.success, true);
    assert.equal(failed.steps.check_modules.returncode, 101);
    assert.ok(failed.steps.load.command.includes(`/F ${scratch('ext-one')} /NAdmin /P*** `), failed.steps.load.command);
    assert.deepEqual((await readInfobase(base)).extensions, []);  // the source base is only copied

    // 3. The fix: everything re-sent, only the module is written.
    const { data: resent } = await call('ext_sync', { task_id: 'Ext One', files: files(FIXED_MODULE) });
    assert.deepEqual(resent.files.map((f) => f.action), ['unchanged', 'written', 'unchanged']);
    const { data: pulled } = await call('ext_pull', { task_id: 'Ext One', include_text: true });
    assert.equal(pulled.count, 3);
    assert.deepEqual(pulled.files.map((f) => f.path), [MODULE_PATH, 'Configuration.xml', 'Pictures/logo.bin']);
    assert.equal(pulled.files[0].text, FIXED_MODULE);
    assert.equal(pulled.files[1].text, CONFIGURATION);
    assert.ok(!('text' in pulled.files[2]));

    // 4. The gate passes, on the reused copy.
    const { data: passed } = await call('ext_verify',
      { task_id: 'Ext One', profile: PROFILE, extension: 'Ext1', fresh: false });
    assert.equal(passed.passed, true, JSON.stringify(passed));
    assert.equal(passed.reason, 'CheckModules: синтаксических ошибок не обнаружено');
    assert.deepEqual(passed.diagnostics, []);
    assert.deepEqual(passed.steps.scratch, { reused: scratch('ext-one') });
    const verified = h.audit('ext_verify').at(-1);
    assert.deepEqual(verified.args, { identity: 'default', task_id: 'ext-one', profile: PROFILE, extension: 'Ext1',
      platform: '8.3.24.1467', execute: true });
    assert.equal(verified.status, 'ok');

    // 5. Publishing: a dry run by default, then into a test copy.
    const { data: dry } = await call('ext_publish', { task_id: 'Ext One', profile: PROFILE, extension: 'Ext1' });
    assert.equal(dry.dry_run, true, JSON.stringify(dry));
    assert.equal(dry.source_dir, ext('ext-one'));
    assert.ok(dry.command.includes(
      `/LoadConfigFromFiles ${ext('ext-one')} -Extension Ext1 /UpdateDBCfg -Extension Ext1 /Out `), dry.command);
    assert.equal(h.audit('ext_publish').at(-1).detail, 'dry-run');

    const { data: copy } = await call('prepare_test_copy', { profile: PROFILE, target: testCopy, execute: true });
    assert.equal(copy.status, 'ok', JSON.stringify(copy));
    const { data: published } = await call('ext_publish',
      { task_id: 'Ext One', profile: `${PROFILE}-test`, extension: 'Ext1', execute: true });
    assert.equal(published.success, true, JSON.stringify(published));
    assert.equal(published.note, 'Publishing does not re-check the code; ext_verify does that.');
    const { data: listed } = await call('list_extensions', { profile: `${PROFILE}-test` });
    assert.deepEqual(listed.extensions, ['Ext1']);
    const [installed] = (await readInfobase(testCopy)).extensions;
    assert.equal(installed.applied, true);
    assert.equal(installed.files[MODULE_PATH].replace(/^\ufeff/, '').replace(/\r\n/g, '\n'), FIXED_MODULE);
    assert.deepEqual((await readInfobase(base)).extensions, []);

    // 6. A newer dry-run verification of the same task and extension closes the gate.
    const { data: dryVerify } = await call('ext_verify',
      { task_id: 'Ext One', profile: PROFILE, extension: 'Ext1', execute: false });
    assert.equal(dryVerify.passed, null);
    const { data: refused } = await call('ext_publish',
      { task_id: 'Ext One', profile: `${PROFILE}-test`, extension: 'Ext1', execute: true });
    assert.equal(refused.status, 'error');
    assert.equal(refused.error, "task default/ext-one has no passing ext_verify for extension 'Ext1' — run ext_verify "
      + 'first, or pass require_verified=false if you are deliberately publishing unchecked sources');
  });

  test('malformed XML fails the load, not the check; the copy stays', async () => {
    const { data: sent } = await call('ext_sync', {
      task_id: 'bad-xml',
      files: [{ path: 'Configuration.xml', text: '<MetaDataObject><Configuration>\n' }],
    });
    assert.equal(sent.status, 'ok');
    const { data } = await call('ext_verify',
      { task_id: 'bad-xml', profile: PROFILE, extension: 'Ext2', keep_scratch: false });
    assert.deepEqual(Object.keys(data),
      ['status', 'task', 'profile', 'platform', 'extension', 'passed', 'reason', 'steps', 'log']);
    assert.equal(data.passed, false);
    assert.equal(data.reason, 'загрузка расширения не прошла (exit=1) — это ошибка в XML, а не в коде модулей');
    assert.match(data.log, /malformed XML/);
    assert.deepEqual(Object.keys(data.steps), ['scratch', 'load']);
    assert.ok(fs.existsSync(path.join(scratch('bad-xml'), '1Cv8.1CD')));
    const entry = h.audit('ext_verify').at(-1);
    assert.equal(entry.status, 'error');
    assert.equal(entry.detail, 'load failed');
    assert.ok(!('execute' in entry.args));
  });

  test('refusals: nothing assembled, a client-server profile, a bad area, an oversized call', async () => {
    const { data: none } = await call('ext_verify', { task_id: 'empty', profile: PROFILE, extension: 'E' });
    assert.equal(none.error, `no Configuration.xml in ${ext('empty')} — the extension is not assembled. `
      + 'Send its sources with ext_sync first.');
    const { data: server } = await call('ext_verify', { task_id: 'Ext One', profile: 'srv', extension: 'Ext1' });
    assert.match(server.error, /^ext_verify makes a scratch copy of a file infobase;/);
    const { data: area } = await call('ext_pull', { task_id: 'Ext One', area: 'work' });
    assert.equal(area.error, "unknown area 'work' (expected 'ext' or 'overlay')");
    const { data: big } = await call('ext_sync',
      { task_id: 'big', files: [{ path: 'a.txt', text: 'ж'.repeat(2097153) }] });
    assert.match(big.error, /^payload is 2097153 bytes, over the 2097152-byte limit for one call/);
    const { data: tasks } = await call('list_tasks', {});
    assert.deepEqual(tasks.tasks.map((t) => `${t.identity}/${t.task_id}:${t.ext_files}`),
      ['default/bad-xml:1', 'default/big:0', 'default/ext-one:3']);
  });

  test('no secret in any result or in the audit log', () => {
    for (const text of texts) assert.ok(!text.includes('s3cret'), text);
    const log = fs.readFileSync(path.join(stackRoot, 'logs', 'audit.log'), 'utf8');
    assert.ok(!log.includes('s3cret'));
  });
});
