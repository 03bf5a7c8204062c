// A real SMTP server for the mailer's tests, on loopback ports of its own:
//
//   node server.mjs <certificate file> <key file> <user name> <password>
//
// Two servers, both with STARTTLS (the given certificate) and AUTH PLAIN that
// takes only the given user name and password, and that refuse mail before
// both: "full" offers 8BITMIME and SMTPUTF8, "sevenbit" offers neither.
// Standard output carries JSON lines: first {"ports": {"full": n, "sevenbit": n}},
// then one line for each message taken, with its envelope, its bytes as
// received (base64) and what a strict parser reads from them. The servers end
// when standard input closes, so they never outlive the test that started them.

import fs from 'node:fs';
import { SMTPServer } from 'smtp-server';
import { simpleParser } from 'mailparser';

const [cert, key, user, password] = process.argv.slice(2).map((arg, i) => (i < 2 ? fs.readFileSync(arg) : arg));

function say(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

function start(name, extra) {
  const server = new SMTPServer({
    name: 'smtp.test',
    key,
    cert,
    authMethods: ['PLAIN'],
    disableReverseLookup: true,
    logger: false,
    ...extra,
    onAuth(auth, session, callback) {
      if (!session.secure) return callback(new Error('Must issue a STARTTLS command first'));
      if (auth.username === user && auth.password === password) return callback(null, { user: auth.username });
      const err = new Error('Invalid username or password');
      err.responseCode = 535;
      return callback(err);
    },
    onData(stream, session, callback) {
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('end', async () => {
        const raw = Buffer.concat(chunks);
        const parsed = await simpleParser(raw, { skipHtmlToText: true, skipTextToHtml: true, skipTextLinks: true });
        say({
          server: name,
          secure: session.secure,
          user: session.user ?? null,
          mailFrom: session.envelope.mailFrom.address,
          rcptTo: session.envelope.rcptTo.map((r) => r.address),
          raw: raw.toString('base64'),
          subject: parsed.subject ?? null,
          from: parsed.from?.value ?? [],
          text: parsed.text ?? null,
          transferEncoding: parsed.headers.get('content-transfer-encoding') ?? null,
        });
        callback();
      });
    },
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.server.address().port));
  });
}

const full = await start('full', {});
const sevenbit = await start('sevenbit', { hide8BITMIME: true, hideSMTPUTF8: true });
say({ ports: { full, sevenbit } });

process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
