// Starting a zorvane-server for the journeys and the web benchmarks: a free
// loopback port, the process with its environment, and the wait until it
// answers its health probe.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

// Binds `port` on loopback (0: any) and gives the port bound, or 0 when it is taken.
function bindLoopback(port) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once('error', () => resolve(0));
    s.listen(port, '127.0.0.1', () => {
      const bound = s.address().port;
      s.close(() => resolve(bound));
    });
  });
}

// The kernel hands out ports from this range for port 0 and outgoing connections.
const ephemeralFrom = (() => {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
})();

// A free loopback port below that range, so that no other process of a busy
// run (CTest's servers, clients' connections) is given it before the
// server binds it.
export async function freePort() {
  const first = 10000;
  for (let tries = 0; ephemeralFrom - first >= 1000 && tries < 100; tries++) {
    const port = first + Math.floor(Math.random() * (ephemeralFrom - first));
    if ((await bindLoopback(port)) === port) return port;
  }
  return bindLoopback(0);
}

// Waits until the server answers its health probe. The first start on an
// empty file runs the whole migration series, which takes minutes on a busy
// disk; the wait ends as soon as the server answers, or exits.
async function waitHealthy(base, child) {
  const until = Date.now() + 5 * 60_000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const res = await fetch(base + '/healthz');
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('server did not become healthy');
}

/**
 * The server `serverBin` on `port` over a SQLite file in `dir`, once it is
 * healthy; `env` adds to the defaults, and its output goes to `log` (an
 * array) or nowhere. `stop` ends it and throws when it exited with an error.
 */
export async function startServer({ serverBin, dir, port, env = {}, log = null }) {
  const base = `http://127.0.0.1:${port}`;
  const child = spawn(serverBin, [], {
    env: {
      ...process.env,
      PORT: String(port),
      SQLITE_PATH: join(dir, 'zorv.db'),
      DATABASE_URL: '',
      BIND: '127.0.0.1',
      ...env,
    },
    cwd: dir,
    stdio: ['ignore', log ? 'pipe' : 'ignore', log ? 'pipe' : 'ignore'],
  });
  if (log) {
    child.stdout.on('data', (d) => log.push(String(d)));
    child.stderr.on('data', (d) => log.push(String(d)));
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  try {
    await waitHealthy(base, child);
  } catch (err) {
    if (child.exitCode === null) child.kill('SIGTERM');
    throw err;
  }
  return {
    base,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const { code, signal } = await exited;
      if (code !== 0) throw new Error(`the server exited with ${signal ?? code} when stopped`);
    },
  };
}
