// How the gateway is reached and how it reaches Redis: an ACL user whose
// password comes from a file, the page behind a token, basic auth or HTTPS,
// and a master found through a real redis-sentinel that fails over.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { RedisServer, GatewayProcess, StreamClient, redisClient, eventually, valueRecord, freePort, Writer } from './support.js';

const POINT = 'S01.AI.1.T101';
const dir = mkdtempSync(join(tmpdir(), 'qv-web-access-'));
const cleanups = [];
after(async () => {
  while (cleanups.length) await cleanups.pop()().catch(() => {});
  rmSync(dir, { recursive: true, force: true });
});

async function gateway(opts) {
  const gw = await new GatewayProcess({ points: [POINT], ...opts }).start();
  cleanups.push(() => gw.cleanup());
  return gw;
}

// Sets a value and announces it, as the service does.
async function announce(r, value) {
  await r.set(POINT, valueRecord(POINT, value));
  await r.publish('notice:web:topic', POINT);
}

describe('access', () => {
  it('reads Redis as an ACL user whose password comes from a file, and refuses a wrong one', async () => {
    const redis = await new RedisServer().start();
    cleanups.push(() => redis.cleanup());
    const admin = await redisClient(redis.port);
    cleanups.push(() => admin.quit());
    // A read-only client, exactly as docs/integrators.md gives its rule:
    // reads, subscribes, publishes only its request.
    await admin.sendCommand([
      'ACL', 'SETUSER', 'viewer', 'on', '>viewer-pw', '+ping', '+hello', '+client|setname', '+quit',
      '+get', '+mget', '+exists', '+zrange', '+zrangebyscore', '+zrevrange', '+zcard', '+scan',
      '+subscribe', '+unsubscribe', '+psubscribe', '+punsubscribe', '%R~*', '&notice:web:topic',
      '&changeNotice', '&qorvane:state:*', '&qorvane:reply:*', '(+publish &notice:collection:topic)',
    ]);
    await admin.sendCommand(['ACL', 'SETUSER', 'default', 'off']);
    const pwFile = join(dir, 'redis-pw');
    writeFileSync(pwFile, 'viewer-pw\n');
    const r = await (async () => {
      const { createClient } = await import('redis');
      const c = createClient({ socket: { port: redis.port }, username: 'viewer', password: 'viewer-pw' });
      c.on('error', () => {});
      await c.connect();
      cleanups.push(() => c.quit());
      return c;
    })();
    const gw = await gateway({
      redisPort: redis.port,
      env: { QORVANE_WEB_REDIS_USER: 'viewer', QORVANE_WEB_REDIS_PASSWORD_FILE: pwFile },
    });
    const s = await new StreamClient(gw.url).open();
    cleanups.push(() => s.close());
    await eventually(() => s.status?.redis === true, { what: 'connected as viewer' });
    const users = await admin.sendCommand(['CLIENT', 'LIST']).catch(() => '');
    assert.match(String(users), /user=viewer/);
    // The test's writes go through the admin's connection (opened before the default user went off).
    await admin.set(POINT, valueRecord(POINT, '3.250000'));
    await admin.publish('notice:web:topic', POINT);
    await eventually(() => s.values.get(POINT)?.value === '3.250000', { what: 'a value read as viewer' });
    await assert.rejects(r.set(POINT, 'x'), /NOPERM/, 'the viewer user cannot write');
    assert.doesNotMatch(gw.output, /viewer-pw/, 'the password is not logged');

    const wrong = join(dir, 'wrong-pw');
    writeFileSync(wrong, 'nope\n');
    const bad = await gateway({ redisPort: redis.port, env: { QORVANE_WEB_REDIS_USER: 'viewer', QORVANE_WEB_REDIS_PASSWORD_FILE: wrong } });
    await eventually(() => /WRONGPASS|invalid username-password/i.test(bad.output), { what: 'the refusal logged' });
    const state = await (await fetch(new URL('api/state', bad.url))).json();
    assert.equal(state.status.redis, false);
  });

  it('serves the page only with the token, or the basic-auth user, sound files from their directory, and HTTPS', async () => {
    const redisPort = await freePort(); // no Redis needed for the page
    const tokenFile = join(dir, 'token');
    writeFileSync(tokenFile, 'tok-123\n');
    const withToken = await gateway({ redisPort, env: { QORVANE_WEB_TOKEN_FILE: tokenFile } });
    const get = (url, headers = {}) => fetch(url, { headers, redirect: 'manual' });
    const u = withToken.url;
    const cases = [
      // [path, headers, status]
      ['/', {}, 401],
      ['/api/state', { authorization: 'Bearer wrong' }, 401],
      ['/api/state', { authorization: 'Bearer tok-123' }, 200],
      ['/api/state', { cookie: 'qv_token=tok-123' }, 200],
      ['/?token=wrong', {}, 401],
      ['/?token=tok-123', {}, 303],
    ];
    for (const [path, headers, status] of cases) {
      assert.equal((await get(new URL(path, u), headers)).status, status, `${path} ${JSON.stringify(headers)}`);
    }
    const res = await get(new URL('/?token=tok-123', u));
    assert.match(res.headers.get('set-cookie'), /^qv_token=tok-123; Path=\/; HttpOnly; SameSite=Strict/);
    assert.equal(res.headers.get('location'), '/');

    const basic = await gateway({ redisPort, env: { QORVANE_WEB_USER: 'op', QORVANE_WEB_PASSWORD: 'pa:ss' } });
    const b64 = (t) => `Basic ${Buffer.from(t).toString('base64')}`;
    for (const [auth, status] of [[undefined, 401], [b64('op:wrong'), 401], [b64('other:pa:ss'), 401], [b64('op:pa:ss'), 200]]) {
      const r = await get(new URL('/favicon.svg', basic.url), auth ? { authorization: auth } : {});
      assert.equal(r.status, status, String(auth));
      if (status === 401) assert.match(r.headers.get('www-authenticate'), /^Basic realm=/);
    }

    // Sound files: plain names of sound types from --sounds only.
    const sounds = join(dir, 'sounds');
    mkdirSync(sounds);
    writeFileSync(join(sounds, 'alarm1.wav'), 'RIFF-test');
    writeFileSync(join(dir, 'secret.wav'), 'outside');
    const withSounds = await gateway({ args: ['--redis', `127.0.0.1:${redisPort}`, '--sounds', sounds] });
    for (const [path, status] of [['/sounds/alarm1.wav', 200], ['/sounds/none.wav', 404], ['/sounds/..%2Fsecret.wav', 404], ['/sounds/alarm1.txt', 404]]) {
      assert.equal((await get(new URL(path, withSounds.url))).status, status, path);
    }
    const wav = await get(new URL('/sounds/alarm1.wav', withSounds.url));
    assert.equal(wav.headers.get('content-type'), 'audio/wav');
    assert.equal(await wav.text(), 'RIFF-test');
    assert.equal((await get(new URL('/sounds/alarm1.wav', withToken.url), { authorization: 'Bearer tok-123' })).status, 404, 'no --sounds, no files');

    const key = join(dir, 'key.pem');
    const cert = join(dir, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
    const tls = await gateway({ args: ['--redis', `127.0.0.1:${redisPort}`, '--tls-cert', cert, '--tls-key', key] });
    assert.match(tls.url, /^https:\/\//);
    const body = await new Promise((res, rej) => {
      const req = request(new URL('/', tls.url), { ca: execFileSync('cat', [cert]) }, (r) => {
        let text = '';
        r.on('data', (d) => (text += d));
        r.on('end', () => res({ status: r.statusCode, text }));
      });
      req.on('error', rej);
      req.end();
    });
    assert.equal(body.status, 200);
    assert.match(body.text, /<title>qorvane viewer<\/title>/);
  });

  it('finds the master through Sentinel, follows a failover, and reads from a replica', async () => {
    const master = await new RedisServer().start();
    cleanups.push(() => master.cleanup());
    const replica = await new RedisServer({ args: ['--replicaof', '127.0.0.1', String(master.port)] }).start();
    cleanups.push(() => replica.cleanup());
    const sentinelPort = await freePort();
    const conf = join(dir, 'sentinel.conf');
    writeFileSync(conf, [
      `port ${sentinelPort}`, 'bind 127.0.0.1', `dir ${dir}`,
      `sentinel monitor qv 127.0.0.1 ${master.port} 1`,
      'sentinel down-after-milliseconds qv 1000', 'sentinel failover-timeout qv 5000', '',
    ].join('\n'));
    const sentinel = spawn('redis-sentinel', [conf], { stdio: 'ignore' });
    cleanups.push(async () => {
      sentinel.kill('SIGKILL');
      await new Promise((r) => (sentinel.exitCode !== null ? r() : sentinel.once('exit', r)));
    });
    const m = await redisClient(master.port);
    cleanups.push(() => m.disconnect());
    await eventually(async () => (await m.info('replication')).includes('connected_slaves:1'), { what: 'the replica in sync' });
    const sentinelArgs = ['--sentinel', `127.0.0.1:${sentinelPort}`, '--master-name', 'qv', '--app', 'web'];
    const direct = await gateway({ args: sentinelArgs });
    const fromReplica = await gateway({ args: [...sentinelArgs, '--replica'] });
    const sd = await new StreamClient(direct.url).open();
    const sr = await new StreamClient(fromReplica.url).open();
    cleanups.push(() => sd.close(), () => sr.close());
    await eventually(() => sd.status?.redis && sd.status.redisAddress.startsWith(`127.0.0.1:${master.port} `), { what: 'the master via Sentinel' });
    // Sentinel learns of replicas from the master's INFO, every 10 s.
    await eventually(() => sr.status?.redis && sr.status.redisAddress.startsWith(`127.0.0.1:${replica.port} `), {
      timeout: 30000, what: 'the replica via Sentinel',
    });
    // Requests of both reach the master (where the service listens).
    const requests = [];
    const listener = await redisClient(master.port);
    await listener.subscribe('notice:collection:topic', (msg) => requests.push(msg));
    cleanups.push(() => listener.disconnect());
    const w = new Writer(m);
    await w.claim();
    cleanups.push(async () => w.stop());
    await eventually(() => sd.status.live && sr.status.live, { what: 'both live (the replica gets the keys by replication)' });
    await announce(m, '1.000000');
    await eventually(() => sd.values.get(POINT)?.value === '1.000000' && sr.values.get(POINT)?.value === '1.000000', { what: 'the value on both' });
    await eventually(() => requests.length >= 1, { timeout: 15000, what: 'a request on the master' });

    // The master dies: Sentinel promotes the replica; the gateway follows.
    w.stop();
    await master.stop();
    await eventually(() => sd.status.redis && sd.status.redisAddress.startsWith(`127.0.0.1:${replica.port} `), {
      timeout: 30000, what: 'the gateway on the promoted replica',
    }).catch((err) => {
      throw new Error(`${err.message}\n${direct.output.slice(-3000)}`);
    });
    const n = await redisClient(replica.port);
    cleanups.push(() => n.disconnect());
    await new Writer(n, { run: 'run-2' }).claim().then((w2) => cleanups.push(async () => w2.stop()));
    await announce(n, '2.000000');
    await eventually(() => sd.values.get(POINT)?.value === '2.000000' && sd.status.live, { what: 'a value from the new master' });
    assert.match(direct.output, /sentinel: qv is 127\.0\.0\.1:\d+/);
  });
});
