#!/usr/bin/env node
// qorvane's reference web viewer: serves a page that shows the plant live,
// fed from the Redis layout described in docs/web-hmi.md.
//
//   node web/server.js --redis 127.0.0.1:6379 --listen 127.0.0.1:8080 [--points FILE]
//   (more options and the environment it reads: node web/server.js --help)
//
// Prints "viewer: listening on http://HOST:PORT/" once the page is served.
// SIGINT or SIGTERM closes the pages' streams, the HTTP server and Redis.
import { parseArgs, readSecrets, UsageError, USAGE } from './lib/args.js';
import { Viewer } from './lib/http.js';

function log(text) {
  process.stdout.write(`${new Date().toISOString()} viewer: ${text}\n`);
}

let opts;
let secrets;
try {
  opts = parseArgs(process.argv.slice(2));
  if (!opts.help) secrets = readSecrets(process.env);
} catch (err) {
  if (!(err instanceof UsageError)) throw err;
  process.stderr.write(`viewer: ${err.message}\n${USAGE}`);
  process.exit(2);
}
if (opts.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}

const viewer = new Viewer({
  redis: opts.redis,
  sentinel: opts.sentinel,
  auth: secrets.redis,
  app: opts.app,
  clientId: opts.clientId,
  access: secrets.page,
  tls: opts.tls,
  sounds: opts.sounds,
  points: opts.points,
  log,
});
let address;
try {
  address = await viewer.start(opts.listen);
} catch (err) {
  process.stderr.write(`viewer: cannot listen on ${opts.listen.host}:${opts.listen.port}: ${err.message}\n`);
  await viewer.close().catch(() => {});
  process.exit(1);
}
const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
const redisText = opts.sentinel
  ? `Sentinel ${opts.sentinel.sentinels.map((s) => `${s.host}:${s.port}`).join(',')} master ${opts.sentinel.masterName}` +
    (opts.sentinel.replica ? ' (reading from a replica)' : '')
  : `Redis ${opts.redis.host}:${opts.redis.port}`;
log(
  `${opts.points.length} point(s) from ${opts.pointsFile ?? 'no file'}; ${redisText}` +
    `${secrets.redis.username ? ` as user ${secrets.redis.username}` : ''}${secrets.redis.password ? ' with a password' : ''}; ` +
    `page access: ${secrets.page?.token ? 'token' : secrets.page?.user ? 'basic auth' : 'open'}`,
);
process.stdout.write(`viewer: listening on ${opts.tls ? 'https' : 'http'}://${host}:${address.port}/\n`);

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  log(`${signal}: stopping`);
  const force = setTimeout(() => {
    log('stop took longer than 5 s, exiting');
    process.exit(1);
  }, 5000);
  await viewer.close().catch((err) => log(`closing: ${err.message}`));
  clearTimeout(force);
  log('stopped');
  process.exit(0);
}
process.on('SIGINT', () => stop('SIGINT'));
process.on('SIGTERM', () => stop('SIGTERM'));
