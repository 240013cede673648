// Command line and environment of the gateway (see USAGE).
import { readFileSync, statSync } from 'node:fs';
import { isAddress } from '../public/address.js';

export const USAGE =
  'usage: node server.js (--redis HOST:PORT | --sentinel HOST:PORT[,HOST:PORT...] --master-name NAME [--replica])\n' +
  '                      --listen HOST:PORT [--points FILE] [--app NAME] [--client-id NAME]\n' +
  '                      [--tls-cert FILE --tls-key FILE] [--sounds DIR]\n' +
  '  --redis        the Redis server qorvane writes to (e.g. 127.0.0.1:6379)\n' +
  '  --sentinel     Redis Sentinels to ask for the master, instead of --redis; asked again\n' +
  '                 after every connection loss, so the viewer follows a failover\n' +
  '  --master-name  the name of the master in Sentinel (with --sentinel)\n' +
  '  --replica      read from a replica Sentinel names (requests still go to the master)\n' +
  '  --listen       where the viewer serves the page (e.g. 127.0.0.1:8080; port 0 picks a free one)\n' +
  '  --points       a file of point addresses (A.B.N.C) to request at start, one per line;\n' +
  '                 blank lines and lines starting with # are ignored\n' +
  '  --app          the application of the service (its -a); default: the one application in Redis\n' +
  '  --client-id    the name this gateway books its points under (default viewer-<host>-<pid>);\n' +
  '                 give each gateway its own, and the same one across its restarts\n' +
  '  --tls-cert, --tls-key  PEM files: serve the page over HTTPS\n' +
  '  --sounds       a directory of the sound files alarms name (soundFile); without it, or for a\n' +
  '                 file not there, the page beeps\n' +
  'Secrets come from the environment, never from the command line:\n' +
  '  QORVANE_WEB_REDIS_USER, QORVANE_WEB_REDIS_PASSWORD or QORVANE_WEB_REDIS_PASSWORD_FILE  Redis ACL user and password\n' +
  '  QORVANE_WEB_TOKEN or QORVANE_WEB_TOKEN_FILE  an access token the page needs (?token=, once)\n' +
  '  QORVANE_WEB_USER with QORVANE_WEB_PASSWORD or QORVANE_WEB_PASSWORD_FILE  basic-auth user for the page\n';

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

const OPTIONS = {
  '--redis': 'redis',
  '--sentinel': 'sentinel',
  '--master-name': 'masterName',
  '--replica': 'replica',
  '--listen': 'listen',
  '--points': 'points',
  '--app': 'app',
  '--tls-cert': 'tlsCert',
  '--tls-key': 'tlsKey',
  '--sounds': 'sounds',
  '--client-id': 'clientId',
};
const FLAGS = new Set(['--replica']);
const SECRET_OPTIONS = /^--(password|pass|token|user|auth)/;

export function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    if (arg === '-h' || arg === '--help') return { help: true };
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const key = OPTIONS[arg];
    if (!key) {
      if (SECRET_OPTIONS.test(arg)) {
        throw new UsageError(`${arg.slice(0, 40)}: secrets are not taken from the command line (see the environment variables below)`);
      }
      throw new UsageError(`unknown argument "${arg.slice(0, 40)}"`);
    }
    if (FLAGS.has(arg)) {
      if (value !== undefined) throw new UsageError(`${arg} takes no value`);
      value = true;
    } else if (value === undefined) {
      if (i + 1 >= argv.length || argv[i + 1].startsWith('--')) throw new UsageError(`${arg} needs a value`);
      value = argv[++i];
    }
    if (key in opts) throw new UsageError(`${arg} given twice`);
    opts[key] = value;
  }
  if (opts.redis !== undefined && opts.sentinel !== undefined) throw new UsageError('--redis and --sentinel exclude each other');
  if (opts.redis === undefined && opts.sentinel === undefined) throw new UsageError('--redis or --sentinel is required');
  if (opts.sentinel !== undefined && !opts.masterName) throw new UsageError('--sentinel needs --master-name');
  if (opts.sentinel === undefined && (opts.masterName !== undefined || opts.replica)) {
    throw new UsageError('--master-name and --replica need --sentinel');
  }
  if (opts.listen === undefined) throw new UsageError('--listen is required');
  if ((opts.tlsCert === undefined) !== (opts.tlsKey === undefined)) throw new UsageError('--tls-cert and --tls-key go together');
  if (opts.app !== undefined && !/^[^\s:*?[\]]{1,100}$/.test(opts.app)) throw new UsageError('--app: not an application name');
  if (opts.clientId !== undefined && !/^[A-Za-z0-9._-]{1,64}$/.test(opts.clientId)) {
    throw new UsageError('--client-id: 1 to 64 of A-Z a-z 0-9 . _ -');
  }
  return {
    redis: opts.redis === undefined ? null : parseHostPort(opts.redis, '--redis'),
    sentinel:
      opts.sentinel === undefined
        ? null
        : {
            sentinels: opts.sentinel.split(',').map((t) => parseHostPort(t.trim(), '--sentinel')),
            masterName: opts.masterName,
            replica: Boolean(opts.replica),
          },
    listen: parseHostPort(opts.listen, '--listen', { allowZero: true }),
    points: opts.points === undefined ? [] : readPointsFile(opts.points),
    pointsFile: opts.points,
    app: opts.app ?? null,
    clientId: opts.clientId ?? null,
    tls: opts.tlsCert === undefined ? null : readTls(opts.tlsCert, opts.tlsKey),
    sounds: opts.sounds === undefined ? null : readableDir(opts.sounds, '--sounds'),
  };
}

function readableDir(path, option) {
  try {
    if (!statSync(path).isDirectory()) throw new Error('not a directory');
  } catch (err) {
    throw new UsageError(`${option}: ${path}: ${err.message}`);
  }
  return path;
}

function readTls(certFile, keyFile) {
  const read = (file, option) => {
    try {
      return readFileSync(file);
    } catch (err) {
      throw new UsageError(`${option}: cannot read ${file}: ${err.message}`);
    }
  };
  return { cert: read(certFile, '--tls-cert'), key: read(keyFile, '--tls-key') };
}

// NAME or NAME_FILE (the file's first line); both set is an error.
function secret(env, name) {
  const direct = env[name];
  const file = env[`${name}_FILE`];
  if (direct !== undefined && file !== undefined) throw new UsageError(`${name} and ${name}_FILE are both set`);
  if (file === undefined) return direct === '' ? undefined : direct;
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (err) {
    throw new UsageError(`${name}_FILE: cannot read ${file}: ${err.message}`);
  }
  const line = text.split(/\r?\n/)[0];
  if (!line) throw new UsageError(`${name}_FILE: ${file} is empty`);
  return line;
}

// Secrets from the environment: Redis ACL user/password, the page's token
// or basic-auth user.
export function readSecrets(env = process.env) {
  const redisUser = env.QORVANE_WEB_REDIS_USER || undefined;
  const redisPassword = secret(env, 'QORVANE_WEB_REDIS_PASSWORD');
  if (redisUser && redisPassword === undefined) throw new UsageError('QORVANE_WEB_REDIS_USER needs QORVANE_WEB_REDIS_PASSWORD or QORVANE_WEB_REDIS_PASSWORD_FILE');
  const token = secret(env, 'QORVANE_WEB_TOKEN');
  const user = env.QORVANE_WEB_USER || undefined;
  const password = secret(env, 'QORVANE_WEB_PASSWORD');
  if ((user === undefined) !== (password === undefined)) throw new UsageError('QORVANE_WEB_USER and QORVANE_WEB_PASSWORD(_FILE) go together');
  if (token !== undefined && user !== undefined) throw new UsageError('give either QORVANE_WEB_TOKEN or QORVANE_WEB_USER, not both');
  return {
    redis: { username: redisUser, password: redisPassword },
    page: token !== undefined ? { token } : user !== undefined ? { user, password } : null,
  };
}
