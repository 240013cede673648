// The gateway's command line and the status decoding the page shows.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { decodeWorth } from '../public/quality.js';
import { parseArgs, readSecrets } from '../lib/args.js';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));

describe('command line', () => {
  const dir = mkdtempSync(join(tmpdir(), 'qv-web-cli-'));
  const good = join(dir, 'good.txt');
  const bad = join(dir, 'bad.txt');
  writeFileSync(good, '# sample\nS01.AI.1.T101\n\n  S01.DI.2.Q1  \nS01.AI.1.T101\n');
  writeFileSync(bad, 'S01.AI.1.T101\nS01.AI.T101\n');

  it('refuses bad arguments with a reason and the usage, exit code 2', () => {
    const cases = [
      [[], /--redis or --sentinel is required/],
      [['--redis', '127.0.0.1:6379'], /--listen is required/],
      [['--redis', 'localhost', '--listen', '127.0.0.1:8080'], /--redis: expected HOST:PORT, got "localhost"/],
      [['--redis', '127.0.0.1:0', '--listen', '127.0.0.1:8080'], /--redis: port out of range/],
      [['--redis', '127.0.0.1:6379', '--listen', '127.0.0.1:70000'], /--listen: port out of range/],
      [['--redis', '127.0.0.1:6379', '--listen'], /--listen needs a value/],
      [['--redis', '127.0.0.1:6379', '--listen', '127.0.0.1:8080', '--verbose'], /unknown argument "--verbose"/],
      [['--redis', '1:1', '--redis', '1:2', '--listen', '127.0.0.1:8080'], /--redis given twice/],
      [['--redis', '127.0.0.1:6379', '--listen', '127.0.0.1:8080', '--points', join(dir, 'none.txt')], /--points: cannot read .*none\.txt/],
      [['--redis', '127.0.0.1:6379', '--listen', '127.0.0.1:8080', '--points', bad], /bad\.txt:2: "S01\.AI\.T101" is not a point address/],
      [['--redis', '127.0.0.1:6379', '--sentinel', '127.0.0.1:26379', '--master-name', 'm', '--listen', ':0'], /exclude each other/],
      [['--sentinel', '127.0.0.1:26379', '--listen', '127.0.0.1:8080'], /--sentinel needs --master-name/],
      [['--sentinel', '127.0.0.1:26379,nohost', '--master-name', 'm', '--listen', '127.0.0.1:8080'], /--sentinel: expected HOST:PORT, got "nohost"/],
      [['--redis', '127.0.0.1:6379', '--replica', '--listen', '127.0.0.1:8080'], /--master-name and --replica need --sentinel/],
      [['--redis', '127.0.0.1:6379', '--listen', '127.0.0.1:8080', '--password', 'x'], /secrets are not taken from the command line/],
      [['--redis', '127.0.0.1:6379', '--listen', '127.0.0.1:8080', '--tls-cert', good], /--tls-cert and --tls-key go together/],
      [['--redis', '127.0.0.1:6379', '--listen', '127.0.0.1:8080', '--app', 'a*b'], /--app: not an application name/],
    ];
    for (const [args, message] of cases) {
      const r = spawnSync(process.execPath, [SERVER, ...args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, message, args.join(' '));
      assert.match(r.stderr, /^usage: node server\.js \(--redis HOST:PORT \| --sentinel /m);
    }
  });

  it('takes secrets only from the environment or a file', () => {
    const file = join(dir, 'secret.txt');
    writeFileSync(file, 's3cret\nignored line\n');
    const empty = join(dir, 'empty.txt');
    writeFileSync(empty, '');
    const base = ['--redis', '127.0.0.1:1', '--listen', '127.0.0.1:0'];
    const cases = [
      // [environment, stderr]
      [{ QORVANE_WEB_REDIS_USER: 'viewer' }, /QORVANE_WEB_REDIS_USER needs QORVANE_WEB_REDIS_PASSWORD/],
      [{ QORVANE_WEB_REDIS_PASSWORD: 'a', QORVANE_WEB_REDIS_PASSWORD_FILE: file }, /are both set/],
      [{ QORVANE_WEB_REDIS_PASSWORD_FILE: join(dir, 'none') }, /QORVANE_WEB_REDIS_PASSWORD_FILE: cannot read/],
      [{ QORVANE_WEB_TOKEN_FILE: empty }, /QORVANE_WEB_TOKEN_FILE: .* is empty/],
      [{ QORVANE_WEB_USER: 'op' }, /QORVANE_WEB_USER and QORVANE_WEB_PASSWORD\(_FILE\) go together/],
      [{ QORVANE_WEB_TOKEN: 't', QORVANE_WEB_USER: 'op', QORVANE_WEB_PASSWORD: 'p' }, /either QORVANE_WEB_TOKEN or QORVANE_WEB_USER/],
    ];
    for (const [env, message] of cases) {
      const r = spawnSync(process.execPath, [SERVER, ...base], { encoding: 'utf8', timeout: 10000, env: { PATH: process.env.PATH, ...env } });
      assert.equal(r.status, 2, `${JSON.stringify(env)}: ${r.stderr}`);
      assert.match(r.stderr, message, JSON.stringify(env));
    }
    const s = readSecrets({ QORVANE_WEB_REDIS_USER: 'viewer', QORVANE_WEB_REDIS_PASSWORD_FILE: file, QORVANE_WEB_USER: 'op', QORVANE_WEB_PASSWORD: 'pw' });
    assert.deepEqual(s, { redis: { username: 'viewer', password: 's3cret' }, page: { user: 'op', password: 'pw' } });
    assert.deepEqual(readSecrets({ QORVANE_WEB_TOKEN_FILE: file }).page, { token: 's3cret' });
    assert.deepEqual(readSecrets({}), { redis: { username: undefined, password: undefined }, page: null });
  });

  it('reads addresses, IPv6 hosts and option=value forms', () => {
    const opts = parseArgs(['--redis=[::1]:6380', '--listen', '127.0.0.1:0', '--points', good]);
    assert.deepEqual(opts.redis, { host: '::1', port: 6380 });
    assert.deepEqual(opts.listen, { host: '127.0.0.1', port: 0 });
    assert.deepEqual(opts.points, ['S01.AI.1.T101', 'S01.DI.2.Q1']);
    const s = parseArgs(['--sentinel', '10.0.0.1:26379, [::1]:26380', '--master-name', 'qv', '--replica', '--listen=127.0.0.1:0', '--app', 'plant']);
    assert.equal(s.redis, null);
    assert.deepEqual(s.sentinel, { sentinels: [{ host: '10.0.0.1', port: 26379 }, { host: '::1', port: 26380 }], masterName: 'qv', replica: true });
    assert.equal(s.app, 'plant');
  });

  it('reports a port that is already taken, exit code 1', async () => {
    const { createServer } = await import('node:net');
    const busy = createServer();
    await new Promise((r) => busy.listen(0, '127.0.0.1', r));
    try {
      const r = spawnSync(process.execPath, [SERVER, '--redis', '127.0.0.1:1', '--listen', `127.0.0.1:${busy.address().port}`], {
        encoding: 'utf8',
        timeout: 10000,
      });
      assert.equal(r.status, 1);
      assert.match(r.stderr, /cannot listen on 127\.0\.0\.1:\d+: .*EADDRINUSE/);
    } finally {
      busy.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('quality from worth', () => {
  it('names the platform status bits of both mask tables', () => {
    const cases = [
      // [table code, worth, text]
      [1, 0, 'good'],
      [1, 0x4, 'bad: platform bit 3'], // analog: platform bit 3
      [2, 0x80, 'bad: platform bit 3'], // digital: platform bit 3
      [2, 0x1, 'bad: platform bit 8'],
      [0, 0x80, 'bad: platform bit 8'], // accumulator uses the analog table
      [3, 0x4 | 0x8000000, 'bad: platform bits 1, 28'], // mix uses the digital table
      [1, 0x800, 'bad: platform bit 12/14/16'],
      [2, 0x80000, 'bad: platform bit 12/15/18'],
      [1, 0x80000 | 0x1, 'bad: platform bits 1, 20/23/26'],
      [2, 0x8, 'bad: platform bit 0x8 (unknown)'], // no digital platform bit gives 0x8
      [1, -1, 'invalid (-1)'],
    ];
    for (const [type, worth, text] of cases) {
      const q = decodeWorth(type, worth);
      assert.equal(q.text, text, `type ${type} worth 0x${worth.toString(16)}`);
      assert.equal(q.good, worth === 0);
    }
  });
});
