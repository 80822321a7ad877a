// Source load and module-check tools over MCP on a fake 1C host whose platform is the stand-in
// (onec-emulator): a configuration exported and listed by kind and name, one document loaded from
// a task's overlay whose module does not compile (load accepted, check failed), then fixed and
// read back from the infobase, an object that exists only in the overlay, a dump without its
// incremental bookkeeping refused for a partial load, and check_modules with its contexts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makePlatformTree, tempDir } from './lib/platform_tree.mjs';
import { openHost } from './lib/fake_host.mjs';
import { emulatorBinary, writeInfobase, readInfobase, infobaseState } from '../emulator/fixture.mjs';

const SECRET = 'pw s3cret';
const DOC = '<?xml version="1.0" encoding="UTF-8"?>\n<MetaDataObject><Document/></MetaDataObject>\n';
const ORDER_MODULE = 'Documents/ЗаказКлиента/Ext/ObjectModule.bsl';
const BROKEN = 'Процедура ПередЗаписью(Отказ)\n\tЕсли Отказ Тогда\nКонецПроцедуры\n';
const FIXED = 'Процедура ПередЗаписью(Отказ)\n\tЕсли Отказ Тогда\n\t\tВозврат;\n\tКонецЕсли;\nКонецПроцедуры\n';
const NOTE = 'A load that exits 0 does not mean the code compiles — read steps.check_modules and diagnostics.';

describe('source load and module check on a fake 1C host', () => {
  const work = tempDir('ondrel-e2e-source-tools-');
  const stackRoot = path.join(work, 'stack');
  const base = path.join(work, 'bases', 'test-copy');
  const exportDir = path.join(stackRoot, 'data', 'configs', 'demo');
  const task = path.join(stackRoot, 'data', 'tasks', 'agent-7', 'order-fix');
  const tree = makePlatformTree({ program: emulatorBinary(), builds: [{ version: '8.3.24.1467', capabilities: ['designer'] }] });
  let h;

  before(async () => {
    const files = {
      ...infobaseState().config.files,
      'Documents/ЗаказКлиента.xml': DOC,
      [ORDER_MODULE]: 'Процедура ПередЗаписью(Отказ)\nКонецПроцедуры\n',
      'Documents/ЗаказКлиента/Forms/ФормаДокумента.xml': DOC,
      'Documents/ЗАКАЗПоставщику.xml': DOC,
      'Documents/Реализация.xml': DOC,
      'Catalogs/Заказчики.xml': DOC,
    };
    await writeInfobase(base, { users: [{ name: 'Admin', password: SECRET }], files });
    h = await openHost({ tree, stackRoot });
    await h.setProfiles({ copy: { kind: 'file', file: base, ib_user: 'Admin', ib_password: SECRET } });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  // Sends files into the task's overlay area the way an agent does.
  async function sendToOverlay(files) {
    const entries = Object.entries(files).map(([p, text]) => ({ path: p, text }));
    const { data } = await h.call('ext_sync', { task_id: 'Order Fix', identity: 'Agent 7', area: 'overlay', files: entries });
    assert.equal(data.status, 'ok', JSON.stringify(data));
  }

  function noSecret(text) {
    assert.ok(!text.includes('s3cret'), text);
  }

  test('the three tools follow the configuration-source tools, with their defaults', async () => {
    const { tools } = await h.client.listTools();
    const names = tools.map((t) => t.name);
    const at = names.indexOf('provision_syntax_docs');
    assert.deepEqual(names.slice(at + 1, at + 4), ['list_source_objects', 'load_config_source', 'check_modules']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.load_config_source.inputSchema.properties.execute.default, false);
    assert.equal(byName.load_config_source.inputSchema.properties.check.default, true);
    assert.equal(byName.load_config_source.inputSchema.properties.identity.default, 'default');
    assert.equal(byName.check_modules.inputSchema.properties.execute.default, true);
    assert.equal(byName.list_source_objects.inputSchema.properties.limit.default, 200);
    assert.deepEqual(byName.load_config_source.inputSchema.required, ['profile', 'slug']);
  });

  test('an exported configuration listed by kind and part of a name', async () => {
    const { data: exported } = await h.call('prepare_config_source', { profile: 'copy', slug: 'Demo' });
    assert.equal(exported.success, true, JSON.stringify(exported));

    const { data } = await h.call('list_source_objects', { slug: 'Demo', kind: 'Документ', name_filter: 'заказ' });
    assert.deepEqual(data, {
      status: 'ok',
      slug: 'Demo',
      config_dir: exportDir,
      total: 2,
      returned: 2,
      incremental_dump: true,
      objects: [
        { object: 'Documents.ЗАКАЗПоставщику', files: 1 },
        { object: 'Documents.ЗаказКлиента', files: 3 },
      ],
    });
    const { data: one } = await h.call('list_source_objects', { slug: 'demo', name_filter: 'ЗАКАЗ', limit: 1 });
    assert.deepEqual([one.total, one.returned, one.objects], [3, 1, [{ object: 'Catalogs.Заказчики', files: 1 }]]);
    const { data: all } = await h.call('list_source_objects', { slug: 'demo', limit: 0 });
    assert.equal(all.returned, 4);
    const { data: bad } = await h.call('list_source_objects', { slug: 'demo', kind: 'Документы' });
    assert.deepEqual(bad, { status: 'error', error: "unknown metadata kind: 'Документы'" });
    assert.equal(h.audit('list_source_objects').length, 0);
  });

  test('a document loaded from an overlay: the check fails first, the fix is proven and lands in the base', async () => {
    await sendToOverlay({ [ORDER_MODULE]: BROKEN });
    const args = { profile: 'copy', slug: 'demo', objects: ['Документ.ЗаказКлиента'], task_id: 'Order Fix', identity: 'Agent 7' };
    const targets = [
      'Documents/ЗаказКлиента.xml',
      ORDER_MODULE,
      'Documents/ЗаказКлиента/Forms/ФормаДокумента.xml',
    ];

    const dryRun = await h.call('load_config_source', args);
    noSecret(dryRun.text);
    const dry = dryRun.data;
    assert.deepEqual(Object.keys(dry), ['status', 'profile', 'platform', 'slug', 'source_dir', 'mode', 'executed',
      'success', 'steps', 'loaded_files', 'loaded_file_count', 'overlay']);
    assert.equal(dry.source_dir, path.join(task, '_work'));
    assert.equal(dry.success, null);
    assert.deepEqual(dry.loaded_files, targets);
    assert.deepEqual(dry.overlay, { work_dir: path.join(task, '_work'), overlay_files: [ORDER_MODULE] });
    assert.ok(dry.steps.load.command.includes(
      `/LoadConfigFromFiles ${path.join(task, '_work')} -files ${targets.join(',')} -updateConfigDumpInfo /Out `),
    dry.steps.load.command);
    assert.ok(dry.steps.load.command.includes('/P***'));
    assert.deepEqual(Object.keys(dry.steps), ['load', 'check_modules']);
    assert.ok(!fs.existsSync(path.join(task, '_work')));

    const brokenRun = await h.call('load_config_source', { ...args, execute: true, update_db: true });
    noSecret(brokenRun.text);
    const broken = brokenRun.data;
    assert.equal(broken.steps.load.success, true, JSON.stringify(broken));
    assert.equal(broken.steps.check_modules.returncode, 101);
    assert.ok(!('update_db' in broken.steps));
    assert.equal(broken.success, false);
    assert.equal(broken.note, NOTE);
    assert.deepEqual(broken.overlay.replaced, [ORDER_MODULE]);
    assert.equal(broken.diagnostics[0].object, 'Document.ЗаказКлиента.ObjectModule');
    assert.equal(broken.diagnostics[0].line, 2);
    assert.equal(broken.diagnostics[0].scope, 'Configuration');
    assert.deepEqual(h.audit('load_config_source').at(-1).args, {
      profile: 'copy', slug: 'demo', platform: '8.3.24.1467', objects: ['Документ.ЗаказКлиента'], files: [],
      task_id: 'Order Fix', extension: null, update_db: true, execute: true,
    });
    assert.equal(h.audit('load_config_source').at(-1).status, 'error');

    await sendToOverlay({ [ORDER_MODULE]: FIXED });
    const { data: fixed } = await h.call('load_config_source', { ...args, execute: true, update_db: true });
    assert.equal(fixed.success, true, JSON.stringify(fixed));
    assert.deepEqual(Object.keys(fixed.steps), ['load', 'check_modules', 'update_db']);
    assert.ok(!('note' in fixed) && !('diagnostics' in fixed));
    const stored = fs.readFileSync(path.join(task, 'overlay', ORDER_MODULE), 'utf8');
    const state = await readInfobase(base);
    assert.equal(state.config.files[ORDER_MODULE], stored);
    assert.match(stored, /Возврат;/);
    assert.equal(state.config.applied, true);
    // The shared export is untouched by the task's edit.
    assert.equal(fs.readFileSync(path.join(exportDir, ORDER_MODULE), 'utf8'), 'Процедура ПередЗаписью(Отказ)\nКонецПроцедуры\n');
    assert.equal(h.audit('load_config_source').at(-1).status, 'ok');
  });

  test('an object that exists only in the overlay loads from there', async () => {
    await sendToOverlay({
      'Documents/Новый.xml': DOC,
      'Documents/Новый/Ext/ObjectModule.bsl': 'Процедура Заполнить() Экспорт\nКонецПроцедуры\n',
    });
    const { data } = await h.call('load_config_source',
      { profile: 'copy', slug: 'demo', objects: ['Document.Новый'], task_id: 'Order Fix', identity: 'Agent 7', execute: true });
    assert.equal(data.success, true, JSON.stringify(data));
    assert.deepEqual(data.loaded_files, ['Documents/Новый.xml', 'Documents/Новый/Ext/ObjectModule.bsl']);
    assert.deepEqual(data.overlay.added, ['Documents/Новый.xml', 'Documents/Новый/Ext/ObjectModule.bsl']);
    const state = await readInfobase(base);
    assert.ok('Documents/Новый/Ext/ObjectModule.bsl' in state.config.files);
    assert.ok('Documents/Новый.xml' in state.config.files);
    assert.ok(!fs.existsSync(path.join(exportDir, 'Documents', 'Новый.xml')));

    const { data: missing } = await h.call('load_config_source',
      { profile: 'copy', slug: 'demo', objects: ['Document.Новый'], files: ['Documents/Нет.xml'] });
    assert.equal(missing.status, 'error');
    assert.match(missing.error, /^Document\.Новый: neither .* exists in the dump; file not found in the dump or overlay: Documents\/Нет\.xml$/);
  });

  test('a dump without ConfigDumpInfo.xml refuses a partial load but takes a full one', async () => {
    const { data: exported } = await h.call('prepare_config_source', { profile: 'copy', slug: 'old' });
    assert.equal(exported.success, true, JSON.stringify(exported));
    const oldDir = path.join(stackRoot, 'data', 'configs', 'old');
    fs.rmSync(path.join(oldDir, 'ConfigDumpInfo.xml'));
    const before = h.audit('load_config_source').length;

    const { data: refused } = await h.call('load_config_source',
      { profile: 'copy', slug: 'old', objects: ['Документ.ЗаказКлиента'], execute: true });
    assert.deepEqual(refused, {
      status: 'error',
      error: `partial load needs ConfigDumpInfo.xml in ${oldDir}, and it is not there. The dump carries no incremental `
        + 'bookkeeping (this is the case on platforms whose /DumpConfigToFiles has no -update), so the platform cannot '
        + 'place individual files into the configuration. Either re-dump with prepare_config_source, or load '
        + 'everything by omitting objects/files.',
    });
    assert.equal(h.audit('load_config_source').length, before);

    const { data: full } = await h.call('load_config_source', { profile: 'copy', slug: 'old', execute: true });
    assert.equal(full.success, true, JSON.stringify(full));
    assert.equal(full.mode, 'full');
    assert.ok(!full.steps.load.command.includes('-files'), full.steps.load.command);
    assert.ok(!('loaded_files' in full));
  });

  test('check_modules: the contexts asked for, the main configuration by default, findings when it fails', async () => {
    const { data: server } = await h.call('check_modules', { profile: 'copy', contexts: ['-Server'] });
    assert.equal(server.extension, '(main)');
    assert.ok(server.command.includes('/CheckModules -Server /Out '), server.command);
    assert.deepEqual([server.passed, server.error_count, server.diagnostics], [true, 0, []]);

    const state = await readInfobase(base);
    state.config.files['CommonModules/Tools/Ext/Module.bsl'] = 'Функция Итог()\n\tВозврат 1;\n';
    fs.writeFileSync(path.join(base, '1Cv8.1CD'), JSON.stringify(state));
    const { data: failed } = await h.call('check_modules', { profile: 'copy' });
    assert.ok(failed.command.includes('/CheckModules -ThinClient -Server /Out '), failed.command);
    assert.equal(failed.passed, false);
    assert.equal(failed.returncode, 101);
    assert.equal(failed.error_count, failed.diagnostics.length);
    assert.deepEqual(failed.diagnostics.map((d) => [d.object, d.line]), [['CommonModule.Tools.Module', 1]]);
    assert.equal(h.audit('check_modules').at(-1).status, 'error');

    const { data: smuggled } = await h.call('check_modules', { profile: 'copy', contexts: ['-Server', '/DumpIB'] });
    assert.equal(smuggled.status, 'error');
    const { data: unknown } = await h.call('check_modules', { profile: 'nobody' });
    assert.deepEqual(unknown, { status: 'error', error: "no such profile: 'nobody'" });
  });
});
