// Helpers for end-to-end tests that drive the 1C platform stand-in (onec-emulator): where the
// binary is, the environment that points it at a test's files, and writers for the files it
// reads (infobase state, DBMS servers, cluster description) and the trace it leaves.
//
//   const env = emulatorEnv({ serverRoot, clusters, delay: 30, delayMatch: '/CheckModules', trace });
//   await writeInfobase(dir, { users: [{ name: 'Admin', password: 'pw' }], data: { marker: 'x' } });
//   await addDbmsServer(serverRoot, 'pg1', { users: { postgres: 'pg-pw' } });
//   await writeClusters(clusters, [{ cluster: 'c-1', host: 'srv1', infobases: [...] }]);
import fs from 'node:fs/promises';
import path from 'node:path';

/** Path of the built stand-in: ONDREL_EMULATOR, else onec-emulator beside ONDREL_BINARY. */
export function emulatorBinary() {
  if (process.env.ONDREL_EMULATOR) return process.env.ONDREL_EMULATOR;
  if (!process.env.ONDREL_BINARY) throw new Error('set ONDREL_EMULATOR or ONDREL_BINARY to find onec-emulator');
  return path.join(path.dirname(process.env.ONDREL_BINARY), 'onec-emulator');
}

/** Environment variables for the stand-in; merge them into the server's environment. */
export function emulatorEnv({ serverRoot, clusters, delay, delayMatch, trace } = {}) {
  const env = {};
  if (serverRoot) env.ONEC_EMU_SERVER_ROOT = serverRoot;
  if (clusters) env.ONEC_EMU_CLUSTERS = clusters;
  if (delay !== undefined) env.ONEC_EMU_DELAY = String(delay);
  if (delayMatch) env.ONEC_EMU_DELAY_MATCH = delayMatch;
  if (trace) env.ONEC_EMU_TRACE = trace;
  return env;
}

const EMPTY_CONFIGURATION = `<?xml version="1.0" encoding="UTF-8"?>
<MetaDataObject xmlns="urn:onec-emulator:metadata" version="2.18">
\t<Configuration>
\t\t<Properties>
\t\t\t<Name>Configuration</Name>
\t\t</Properties>
\t\t<ChildObjects/>
\t</Configuration>
</MetaDataObject>
`;

/** A fresh infobase state; `files` replaces the main configuration's files when given. */
export function infobaseState({ locale = 'ru_RU', users = [], data = {}, files, extensions = [] } = {}) {
  return {
    format: 'onec-emulator-infobase/1',
    locale,
    name: '',
    users,
    config: { applied: true, files: files ?? { 'Configuration.xml': EMPTY_CONFIGURATION } },
    extensions,
    data,
  };
}

/** Makes `dir` a file infobase (creating it) holding the given state fields. */
export async function writeInfobase(dir, fields = {}) {
  await fs.mkdir(dir, { recursive: true });
  await fs.writeFile(path.join(dir, '1Cv8.1CD'), JSON.stringify(infobaseState(fields), null, 2));
}

/** The state of the infobase in `dir` (a file base or a database directory). */
export async function readInfobase(dir) {
  return JSON.parse(await fs.readFile(path.join(dir, '1Cv8.1CD'), 'utf8'));
}

/** Describes a DBMS server under the server root; its databases live in <root>/<server>/<db>. */
export async function addDbmsServer(serverRoot, server, { dbms = 'postgresql', users = {} } = {}) {
  await fs.mkdir(path.join(serverRoot, server), { recursive: true });
  await fs.writeFile(path.join(serverRoot, server, 'dbms.json'), JSON.stringify({ dbms, users }, null, 2));
}

/** Writes the cluster description that rac (and 1cv8 /S) read; `ras` is the address that answers. */
export async function writeClusters(file, clusters, ras = 'localhost:1545') {
  await fs.writeFile(file, JSON.stringify({ ras, clusters }, null, 2));
}

/** The calls recorded in a trace file, oldest first: [{ program, argv, cwd }]. */
export async function readTrace(file) {
  const text = await fs.readFile(file, 'utf8').catch(() => '');
  return text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}
