// One fake 1C host for end-to-end tests: the server under its own mount namespace with a platform
// tree at /opt/1cv8, a Streamable HTTP client, and helpers that call tools and read results back
// through an independent YAML reader (PyYAML), read the audit log, and store profiles.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startOnecHost } from './onec_host.mjs';

export const BINARY = process.env.ONDREL_BINARY;
const PYTHON = '/usr/bin/python3';

export function fernetKey() {
  return crypto.randomBytes(32).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
}

// YAML text read back by PyYAML, without blocking the event loop. Strict: a value PyYAML reads
// as a date or anything else JSON cannot hold (a date-like string written plain) rejects.
export function yamlLoad(text) {
  return new Promise((resolve, reject) => {
    const child = spawn(PYTHON, ['-c', 'import sys,yaml,json; print(json.dumps(yaml.safe_load(sys.stdin.read())))']);
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    child.on('error', reject);
    child.on('close', (status) => (status === 0 ? resolve(JSON.parse(out)) : reject(new Error(err))));
    child.stdin.end(text);
  });
}

// Starts the server on `stackRoot` (env secret backend, fresh key) with the platform `tree`
// (none: a host without 1C). The settings file lies beside the stack root, so keep the stack
// root inside a test's own work directory. Options: `binary`; `env` (wins over the defaults, so
// MCP_ONDREL_KEY can be fixed or emptied); `settings`, further lines of the settings file; `home`
// (see startOnecHost); `logLevel` (WARNING; null leaves the server's default); `extraArgs` after
// the settings arguments; `transport` of the client ('streamable-http' or 'sse').
// `call(name, args)` gives {result, text, data} (data absent for an MCP-level error).
export async function openHost({
  tree,
  stackRoot,
  env = {},
  binary = BINARY,
  settings = '',
  home,
  logLevel = 'WARNING',
  extraArgs = [],
  transport = 'streamable-http',
}) {
  fs.mkdirSync(stackRoot, { recursive: true });
  const config = path.join(stackRoot, '..', `ondrel-${path.basename(stackRoot)}.yaml`);
  fs.writeFileSync(config, `stack_root: ${JSON.stringify(stackRoot)}\nsecret_backend: env\n${settings}`);
  const host = await startOnecHost({
    binary,
    tree,
    stackRoot,
    home,
    extraArgs: ['--config', config, ...(logLevel ? ['--log-level', logLevel] : []), ...extraArgs],
    env: { MCP_ONDREL_KEY: fernetKey(), DBUS_SESSION_BUS_ADDRESS: '', ...env },
  });
  const client = await host.connect(transport);
  const call = async (name, args = {}) => {
    const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 110000 });
    const text = result.content.map((c) => c.text ?? '').join('');
    if (result.isError) return { result, text };
    return { result, text, data: await yamlLoad(text) };
  };
  const audit = (tool) => {
    const file = path.join(stackRoot, 'logs', 'audit.log');
    if (!fs.existsSync(file)) return [];
    const entries = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    return tool ? entries.filter((e) => e.tool === tool) : entries;
  };
  const setProfiles = async (profiles) => {
    for (const [name, fields] of Object.entries(profiles)) {
      const { data } = await call('set_profile', { name, ...fields });
      assert.equal(data.status, 'ok', JSON.stringify(data));
    }
  };
  const profile = async (name) => (await call('describe_profile', { name })).data;
  // Without a tree the host mounted an empty directory of its own at /opt/1cv8: removed on stop.
  const stop = async () => {
    const result = await host.stop();
    if (!tree) for (const dir of Object.values(host.mounts)) fs.rmSync(dir, { recursive: true, force: true });
    return result;
  };
  return { host, client, call, audit, setProfiles, profile, config, stop };
}
