// A phone for the journeys, as the phone app is: it reads a pairing URI,
// connects over TLS 1.3 to the first address and the port the URI names,
// trusts only the certificate whose SHA-256 fingerprint the URI names, pairs
// with the URI's code, and then calls the desktop with its session token.
import { createHash, randomUUID } from 'node:crypto';
import { request } from 'node:http';
import { connect } from 'node:tls';

const prefix = 'zorv-desktop:pair?';

/** The fields of a pairing URI, unescaped. */
export function parsePairingURI(uri) {
  if (!uri.startsWith(prefix)) throw new Error(`not a pairing URI: ${uri}`);
  const q = new URLSearchParams(uri.slice(prefix.length));
  if (q.get('v') !== '1') throw new Error(`not a pairing URI of version 1: ${uri}`);
  return {
    addresses: (q.get('a') ?? '').split(','),
    port: Number(q.get('p')),
    code: q.get('c'),
    fingerprint: q.get('f'),
    name: q.get('n'),
  };
}

// A TLS connection whose certificate is the pinned one; refused otherwise
// before anything is sent.
function pinnedSocket({ host, port, fingerprint }) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host, port, minVersion: 'TLSv1.3', ALPNProtocols: ['http/1.1'], rejectUnauthorized: false });
    socket.once('error', reject);
    socket.once('secureConnect', () => {
      const raw = socket.getPeerCertificate().raw;
      const got = raw ? createHash('sha256').update(raw).digest('base64url') : '';
      if (got !== fingerprint) {
        socket.destroy();
        reject(new Error(`the desktop's certificate ${got} is not the pinned ${fingerprint}`));
        return;
      }
      socket.off('error', reject);
      resolve(socket);
    });
  });
}

// One request over a connection of its own: {status, body} (the body parsed
// when it is JSON).
async function call(phone, method, path, body) {
  const socket = await pinnedSocket(phone);
  const data = body === undefined ? undefined : JSON.stringify(body);
  const headers = { Host: `${phone.host}:${phone.port}`, Connection: 'close' };
  if (data !== undefined) headers['Content-Type'] = 'application/json';
  if (phone.token) headers.Cookie = `zorv_session=${phone.token}`;
  return new Promise((resolve, reject) => {
    const req = request({ method, path, headers, createConnection: () => socket }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => {
        const json = (res.headers['content-type'] ?? '').startsWith('application/json');
        resolve({ status: res.statusCode, body: json && text ? JSON.parse(text) : text });
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

/**
 * Pairs a new phone named `deviceName` by the pairing URI; throws unless the
 * desktop pairs it. Gives the pairing's answer {token, pairingId,
 * desktopName, book} and `call(method, path, body)` for the phone's later
 * requests.
 */
export async function pairTestPhone(uri, deviceName) {
  const p = parsePairingURI(uri);
  const phone = { host: p.addresses[0], port: p.port, fingerprint: p.fingerprint, token: '' };
  const paired = await call(phone, 'POST', '/api/phone/pair', { code: p.code, deviceId: randomUUID(), deviceName });
  if (paired.status !== 200) throw new Error(`pairing answered ${paired.status}: ${JSON.stringify(paired.body)}`);
  phone.token = paired.body.token;
  return { ...paired.body, call: (method, path, body) => call(phone, method, path, body) };
}
