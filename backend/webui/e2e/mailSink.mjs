// A mail server on a free loopback port for the journeys: it takes every
// message and keeps it, so that a journey can wait for what the server sent.
// Plain SMTP without STARTTLS; AUTH PLAIN takes any user name and password.
// `refuse` makes it refuse every recipient (550), as a server that will not
// deliver; `drop` makes it hang up once a message's first line has come in;
// `silent` makes it take each new connection and never say a word, as a mail
// server that hangs. `connections` counts the connections taken.
import { createServer } from 'node:net';
import { eventWait } from './journeys.mjs';

export async function startMailSink() {
  const messages = [];
  const waiters = [];
  const sink = { messages, refuse: false, drop: false, silent: false, connections: 0, port: 0 };

  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    sink.connections += 1;
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    if (sink.silent) return;
    socket.setEncoding('latin1');
    let buffer = '';
    let data = null;
    let envelope = { from: '', to: [] };
    const reply = (line) => socket.write(line + '\r\n');
    reply('220 sink ready');
    socket.on('data', (chunk) => {
      buffer += chunk;
      for (let end; (end = buffer.indexOf('\r\n')) >= 0; ) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (data !== null) {
          if (sink.drop) {
            socket.destroy();
            return;
          }
          if (line === '.') {
            const message = { ...envelope, data: Buffer.from(data.join('\r\n'), 'latin1').toString('utf8') };
            messages.push(message);
            for (const w of waiters.splice(0)) w();
            data = null;
            envelope = { from: '', to: [] };
            reply('250 kept');
          } else {
            data.push(line.startsWith('..') ? line.slice(1) : line);
          }
          continue;
        }
        const verb = line.split(' ')[0].toUpperCase();
        if (verb === 'EHLO') reply('250-sink\r\n250-AUTH PLAIN\r\n250 8BITMIME');
        else if (verb === 'HELO') reply('250 sink');
        else if (verb === 'AUTH') reply('235 accepted');
        else if (verb === 'MAIL') (envelope.from = line.replace(/^MAIL FROM:<([^>]*)>.*$/i, '$1')), reply('250 ok');
        else if (verb === 'RCPT') {
          if (sink.refuse) reply('550 mailbox unavailable');
          else envelope.to.push(line.replace(/^RCPT TO:<([^>]*)>.*$/i, '$1')), reply('250 ok');
        } else if (verb === 'DATA') (data = []), reply('354 go on');
        else if (verb === 'RSET') (envelope = { from: '', to: [] }), reply('250 ok');
        else if (verb === 'NOOP') reply('250 ok');
        else if (verb === 'QUIT') reply('221 bye'), socket.end();
        else reply('502 not here');
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  sink.port = server.address().port;

  /** The first message sent to `to` whose text holds `part`, once it came (waiting up to eventWait). */
  sink.waitFor = async (to, part = '') => {
    const until = Date.now() + eventWait;
    for (;;) {
      const found = messages.find((m) => m.to.includes(to) && m.data.includes(part));
      if (found) return found;
      if (Date.now() > until) throw new Error(`no message to ${to} holding ${JSON.stringify(part)}; got ${messages.length}`);
      await new Promise((resolve) => {
        waiters.push(resolve);
        setTimeout(resolve, 1000);
      });
    }
  };
  /** The settings a server sends through this sink with. */
  sink.env = { SMTP_HOST: '127.0.0.1', SMTP_PORT: String(sink.port), SMTP_FROM: 'zorvane@example.com' };
  /** Stops listening and drops every connection: from now on the server is down. */
  sink.close = () =>
    new Promise((resolve) => {
      server.close(() => resolve());
      for (const s of sockets) s.destroy();
    });
  return sink;
}
