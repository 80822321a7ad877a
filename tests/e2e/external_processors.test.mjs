// External processors over MCP on a fake 1C host whose platform programs are the stand-in
// (onec-emulator): an .epf taken apart into sources, one module edited and sent with ext_sync,
// the task's ext area rebuilt into a new .epf and taken apart again showing the edit; the refusals
// that stop a call before any command and leave no audit line.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makePlatformTree, tempDir } from './lib/platform_tree.mjs';
import { openHost } from './lib/fake_host.mjs';
import { emulatorBinary, writeInfobase } from '../emulator/fixture.mjs';

const SECRET = 'pw s3cret';
const ROOT_XML = `<?xml version="1.0" encoding="UTF-8"?>
<MetaDataObject xmlns="http://v8.1c.ru/8.3/MDClasses" version="2.18">
\t<ExternalDataProcessor uuid="00000000-0000-0000-0000-000000000001">
\t\t<Properties><Name>Sales</Name></Properties>
\t</ExternalDataProcessor>
</MetaDataObject>
`;
const FORM_XML = '<?xml version="1.0" encoding="UTF-8"?>\n<Form xmlns="http://v8.1c.ru/8.3/xcf/logform"/>\n';
const OBJECT_MODULE = 'Sales/Ext/ObjectModule.bsl';
const SOURCES = {
  'Sales.xml': ROOT_XML,
  'Sales/Forms/Main.xml': FORM_XML,
  'Sales/Forms/Main/Ext/Form/Module.bsl': 'Процедура ПриОткрытии(Отказ)\nКонецПроцедуры\n',
  [OBJECT_MODULE]: 'Функция Итог() Экспорт\n\tВозврат 1;\nКонецФункции\n',
};
const TIMESTAMP = /^\d{8}-\d{6}$/;

// Text as the stand-in hands it back: no byte-order mark, LF line endings.
const plain = (text) => text.replace(/^\ufeff/, '').replace(/\r\n/g, '\n');

describe('external processors on a fake 1C host', () => {
  const work = tempDir('ondrel-e2e-epf-');
  const stackRoot = path.join(work, 'stack');
  const extensionsDir = path.join(stackRoot, 'data', 'extensions');
  const base = path.join(work, 'bases', 'buh');
  const original = path.join(work, 'incoming', 'Sales.Report.epf');
  const tree = makePlatformTree({
    program: emulatorBinary(),
    builds: [{ version: '8.3.24.1467', capabilities: ['designer'] }],
  });
  let h;

  before(async () => {
    await writeInfobase(base, { users: [{ name: 'Admin', password: SECRET }] });
    fs.mkdirSync(path.dirname(original), { recursive: true });
    // An .epf in the stand-in's own format, as a host would hold one.
    fs.writeFileSync(original, JSON.stringify({ format: 'onec-emulator-epf/1', kind: 'DataProcessor', name: 'Sales', files: SOURCES }));
    h = await openHost({ tree, stackRoot });
    await h.setProfiles({ dev: { kind: 'file', file: base, ib_user: 'Admin', ib_password: SECRET } });
  });

  after(async () => {
    await h?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(tree.root, { recursive: true, force: true });
  });

  // Sends files into a task's ext area the way an agent does.
  async function sendToTask(identity, taskId, files) {
    const entries = Object.entries(files).map(([p, text]) => ({ path: p, text }));
    const { data } = await h.call('ext_sync', { task_id: taskId, identity, files: entries });
    assert.equal(data.status, 'ok', JSON.stringify(data));
  }

  test('both tools follow the clone tools in the catalogue, with their defaults', async () => {
    const { tools } = await h.client.listTools();
    const names = tools.map((t) => t.name);
    const at = names.indexOf('prepare_test_copy');
    assert.deepEqual(names.slice(at + 1, at + 3), ['dump_external_processor', 'build_external_processor']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.dump_external_processor.inputSchema.properties.execute.default, true);
    assert.equal(byName.build_external_processor.inputSchema.properties.execute.default, false);
    assert.equal(byName.build_external_processor.inputSchema.properties.identity.default, 'default');
    assert.deepEqual(byName.dump_external_processor.inputSchema.required, ['profile', 'source']);
  });

  test('a dump: dry run to the default directory, then the sources listed', async () => {
    const destDir = path.join(extensionsDir, 'sales.report-src');
    const { data: dry } = await h.call('dump_external_processor', { profile: 'dev', source: original, execute: false });
    assert.deepEqual(Object.keys(dry), ['status', 'profile', 'platform', 'source', 'dest_dir', 'executed', 'command', 'dry_run']);
    assert.equal(dry.dest_dir, destDir);
    assert.ok(dry.command.includes(` /DumpExternalDataProcessorOrReportToFiles ${destDir} ${original} /Out `), dry.command);
    assert.ok(dry.command.includes('/P***') && !dry.command.includes('s3cret'), dry.command);
    assert.ok(!fs.existsSync(destDir));

    const { data: ran } = await h.call('dump_external_processor', { profile: 'dev', source: original });
    assert.equal(ran.success, true, JSON.stringify(ran));
    assert.equal(ran.artifact, destDir);
    assert.deepEqual(ran.files, Object.keys(SOURCES).sort());
    assert.equal(fs.readFileSync(path.join(destDir, OBJECT_MODULE), 'utf8'), SOURCES[OBJECT_MODULE]);

    const entries = h.audit('dump_external_processor');
    assert.deepEqual(entries.map((e) => [e.args.execute, e.status, e.detail ?? null]),
      [[false, 'ok', 'dry-run'], [true, 'ok', null]]);
    assert.deepEqual(entries[1].args.batch, ['/DumpExternalDataProcessorOrReportToFiles', destDir, original]);
  });

  test('dumped, edited in a task, rebuilt and dumped again: the edit is in the new processor', async () => {
    const first = path.join(work, 'first');
    const { data: dumped } = await h.call('dump_external_processor', { profile: 'dev', source: original, dest_dir: first });
    assert.equal(dumped.success, true, JSON.stringify(dumped));

    const edited = 'Функция Итог() Экспорт\n\tВозврат 42;\nКонецФункции\n';
    const files = Object.fromEntries(dumped.files.map((rel) => [rel, fs.readFileSync(path.join(first, rel), 'utf8')]));
    files[OBJECT_MODULE] = edited;
    await sendToTask('Agent 7', 'Sales Fix', files);

    const build = { profile: 'dev', task_id: 'Sales Fix', identity: 'Agent 7' };
    const { data: dry } = await h.call('build_external_processor', build);
    assert.deepEqual(Object.keys(dry),
      ['status', 'profile', 'platform', 'source_dir', 'dest', 'task_id', 'note', 'executed', 'command', 'dry_run']);
    assert.equal(dry.note, 'Assembly is not a code check — run check_modules separately.');
    assert.equal(dry.source_dir, path.join(stackRoot, 'data', 'tasks', 'agent-7', 'sales-fix', 'ext'));
    assert.equal(dry.task_id, 'Sales Fix');

    const { data: built } = await h.call('build_external_processor', { ...build, source_dir: first, execute: true });
    assert.equal(built.success, true, JSON.stringify(built));
    assert.equal(built.source_dir, dry.source_dir);  // the task wins over source_dir
    assert.equal(built.note, dry.note);
    assert.equal(path.dirname(built.dest), extensionsDir);
    const name = path.basename(built.dest);
    assert.ok(name.startsWith('ext-') && name.endsWith('.epf'), name);
    assert.match(name.slice(4, -4), TIMESTAMP);
    assert.ok(fs.existsSync(built.dest));

    const again = path.join(work, 'again');
    const { data: redumped } = await h.call('dump_external_processor', { profile: 'dev', source: built.dest, dest_dir: again });
    assert.equal(redumped.success, true, JSON.stringify(redumped));
    assert.deepEqual(redumped.files, dumped.files);
    assert.equal(plain(fs.readFileSync(path.join(again, OBJECT_MODULE), 'utf8')), edited);
    assert.equal(plain(fs.readFileSync(path.join(first, OBJECT_MODULE), 'utf8')), SOURCES[OBJECT_MODULE]);

    const audited = h.audit('build_external_processor').at(-1);
    assert.deepEqual(audited.args, {
      execute: true,
      platform: '8.3.24.1467',
      batch: ['/LoadExternalDataProcessorOrReportFromFiles', dry.source_dir, built.dest],
    });
  });

  test('a build from a host directory into a nested target, and a report built from a processor fails', async () => {
    const src = path.join(work, 'My Sources');
    for (const [rel, text] of Object.entries(SOURCES)) {
      fs.mkdirSync(path.dirname(path.join(src, rel)), { recursive: true });
      fs.writeFileSync(path.join(src, rel), text);
    }
    const { data: dry } = await h.call('build_external_processor', { profile: 'dev', source_dir: src });
    assert.match(path.basename(dry.dest), /^my-sources-\d{8}-\d{6}\.epf$/);
    assert.equal(dry.task_id, null);

    const dest = path.join(work, 'out', 'deep', 'Sales.EPF');
    const { data: built } = await h.call('build_external_processor', { profile: 'dev', source_dir: src, dest, execute: true });
    assert.equal(built.success, true, JSON.stringify(built));
    assert.ok(fs.existsSync(dest));

    const report = path.join(work, 'out', 'Sales.erf');
    const { data: failed } = await h.call('build_external_processor', { profile: 'dev', source_dir: src, dest: report, execute: true });
    assert.equal(failed.status, 'ok');
    assert.equal(failed.success, false);
    assert.ok(failed.log.includes('ExternalReport'), failed.log);
    assert.equal(failed.note, dry.note);
    assert.equal(h.audit('build_external_processor').at(-1).status, 'error');
  });

  test('refusals before any command leave no audit line', async () => {
    const before = h.audit().length;
    const cases = [
      ['dump_external_processor', { source: path.join(work, 'missing.epf'), execute: false },
        `source not found: ${path.join(work, 'missing.epf')}`],
      ['build_external_processor', {}, 'give either source_dir or task_id'],
      ['build_external_processor', { source_dir: path.join(work, 'nope') }, `source directory not found: ${path.join(work, 'nope')}`],
      ['build_external_processor', { task_id: 'Never Sent', identity: '../Team A', source_dir: work },
        'task team-a/never-sent has no files in its ext area'],
      ['build_external_processor', { source_dir: work, dest: path.join(work, 'x.zip'), execute: true },
        'dest must end in .epf (data processor) or .erf (report)'],
      ['dump_external_processor', { profile: 'ghost', source: original }, "no such profile: 'ghost'"],
    ];
    for (const [tool, args, error] of cases) {
      const { data } = await h.call(tool, { profile: 'dev', ...args });
      assert.deepEqual(data, { status: 'error', error }, tool);
    }
    assert.equal(h.audit().length, before);
    assert.ok(!fs.existsSync(path.join(stackRoot, 'data', 'tasks', 'team-a')));
  });
});
