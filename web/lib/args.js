// Command line of the gateway:
//   node server.js --redis HOST:PORT --listen HOST:PORT [--points FILE]
import { readFileSync } from 'node:fs';
import { isAddress } from '../public/address.js';

export const USAGE =
  'usage: node server.js --redis HOST:PORT --listen HOST:PORT [--points FILE]\n' +
  '  --redis   the Redis server qorvane writes to (e.g. 127.0.0.1:6379)\n' +
  '  --listen  where the viewer serves the page (e.g. 127.0.0.1:8080; port 0 picks a free one)\n' +
  '  --points  a file of point addresses (A.B.N.C) to request at start, one per line;\n' +
  '            blank lines and lines starting with # are ignored\n';

export class UsageError extends Error {}

// "host:port" (IPv6 as "[::1]:6379") -> {host, port}; throws UsageError.
export function parseHostPort(text, option, { allowZero = false } = {}) {
  const m = /^(?:\[([^\]]+)\]|([^:\s]+)):(\d{1,5})$/.exec(text);
  if (!m) throw new UsageError(`${option}: expected HOST:PORT, got "${text}"`);
  const port = Number(m[3]);
  if (port > 65535 || (port === 0 && !allowZero)) {
    throw new UsageError(`${option}: port out of range in "${text}"`);
  }
  return { host: m[1] ?? m[2], port };
}

// Point addresses of a --points file. Throws UsageError naming the first bad line.
export function readPointsFile(path) {
  let text;
  try {
    text = readFileSync(path, 'utf8');
  } catch (err) {
    throw new UsageError(`--points: cannot read ${path}: ${err.message}`);
  }
  const points = [];
  text.split(/\r?\n/).forEach((raw, i) => {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) return;
    if (!isAddress(line)) {
      throw new UsageError(`--points: ${path}:${i + 1}: "${line}" is not a point address A.B.N.C with N in 0..3`);
    }
    if (!points.includes(line)) points.push(line);
  });
  return points;
}

export function parseArgs(argv) {
  const opts = {};
  const known = { '--redis': 'redis', '--listen': 'listen', '--points': 'points' };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    if (arg === '-h' || arg === '--help') return { help: true };
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const key = known[arg];
    if (!key) throw new UsageError(`unknown argument "${argv[i]}"`);
    if (value === undefined) {
      if (i + 1 >= argv.length || argv[i + 1].startsWith('--')) throw new UsageError(`${arg} needs a value`);
      value = argv[++i];
    }
    if (key in opts) throw new UsageError(`${arg} given twice`);
    opts[key] = value;
  }
  if (opts.redis === undefined) throw new UsageError('--redis is required');
  if (opts.listen === undefined) throw new UsageError('--listen is required');
  return {
    redis: parseHostPort(opts.redis, '--redis'),
    listen: parseHostPort(opts.listen, '--listen', { allowZero: true }),
    points: opts.points === undefined ? [] : readPointsFile(opts.points),
    pointsFile: opts.points,
  };
}
