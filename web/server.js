#!/usr/bin/env node
// qorvane's reference web viewer: serves a page that shows the plant live,
// fed from the Redis layout described in docs/web-hmi.md.
//
//   node web/server.js --redis 127.0.0.1:6379 --listen 127.0.0.1:8080 [--points FILE]
//
// Prints "viewer: listening on http://HOST:PORT/" once the page is served.
// SIGINT or SIGTERM closes the pages' streams, the HTTP server and Redis.
import { parseArgs, UsageError, USAGE } from './lib/args.js';
import { Viewer } from './lib/http.js';

function log(text) {
  process.stdout.write(`${new Date().toISOString()} viewer: ${text}\n`);
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (err) {
  if (!(err instanceof UsageError)) throw err;
  process.stderr.write(`viewer: ${err.message}\n${USAGE}`);
  process.exit(2);
}
if (opts.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}

const viewer = new Viewer({ redis: opts.redis, points: opts.points, log });
let address;
try {
  address = await viewer.start(opts.listen);
} catch (err) {
  process.stderr.write(`viewer: cannot listen on ${opts.listen.host}:${opts.listen.port}: ${err.message}\n`);
  await viewer.close().catch(() => {});
  process.exit(1);
}
const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
log(
  `${opts.points.length} point(s) from ${opts.pointsFile ?? 'no file'}; Redis ${opts.redis.host}:${opts.redis.port}`,
);
process.stdout.write(`viewer: listening on http://${host}:${address.port}/\n`);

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
