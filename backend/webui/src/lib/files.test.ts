import { describe, expect, it } from 'vitest';
import { decodeStatement, readStatementText } from './files';

const latin1 = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));
const utf8 = (s: string) => new TextEncoder().encode(s);
const utf16le = (s: string) => Uint8Array.from([0xff, 0xfe, ...[...s].flatMap((c) => [c.charCodeAt(0) & 0xff, c.charCodeAt(0) >> 8])]);
const utf16Bare = (s: string, big: boolean) =>
  Uint8Array.from([...s].flatMap((c) => (big ? [c.charCodeAt(0) >> 8, c.charCodeAt(0) & 0xff] : [c.charCodeAt(0) & 0xff, c.charCodeAt(0) >> 8])));
const csv = 'Date,Payee,Amount\n2024-03-05,Café Müller,-5.00\n';
const ofx = (header: string, name: string) => `OFXHEADER:100\r\nDATA:OFXSGML\r\n${header}\r\n\r\n<OFX><NAME>${name}</OFX>`;

// (Node's decoder reads bytes 0x80 to 0x9f of Windows-1252 as Latin-1 where
// browsers give € and the curly quotes, so no case here depends on them.)
describe('reading a chosen statement file', () => {
  it.each([
    ['a Windows-1252 CSV', latin1('Date,Payee,Amount\n2024-03-05,Café Müller,-5.00\n'), 'Date,Payee,Amount\n2024-03-05,Café Müller,-5.00\n'],
    ['a UTF-8 CSV', utf8('2024-03-05,Café Müller,-5.00'), '2024-03-05,Café Müller,-5.00'],
    ['a UTF-8 byte-order mark, dropped', Uint8Array.from([0xef, 0xbb, 0xbf, ...utf8('Date,Café')]), 'Date,Café'],
    ['a UTF-16 byte-order mark', utf16le('Date,Café'), 'Date,Café'],
    ['an OFX header naming 1252', latin1(ofx('ENCODING:USASCII\r\nCHARSET:1252', 'Café')), ofx('ENCODING:USASCII\r\nCHARSET:1252', 'Café')],
    // Code page 1251 reads 0xC1 as Б, where Windows-1252 would read Á.
    ['an OFX header naming 1251', latin1(ofx('CHARSET:1251', '\xc1')), ofx('CHARSET:1251', 'Б')],
    ['an XML declaration naming ISO-8859-2', latin1('<?xml version="1.0" encoding="ISO-8859-2"?><OFX>\xb1</OFX>'), '<?xml version="1.0" encoding="ISO-8859-2"?><OFX>ą</OFX>'],
    // A declaration the bytes do not fit, or a charset no browser knows: Windows-1252.
    ['a declared UTF-8 that is not', latin1('<?xml version="1.0" encoding="UTF-8"?><OFX>Caf\xe9</OFX>'), '<?xml version="1.0" encoding="UTF-8"?><OFX>Café</OFX>'],
    ['an unknown charset', latin1(ofx('CHARSET:NOSUCH', 'Caf\xe9')), ofx('CHARSET:NOSUCH', 'Café')],
    // A CSV line that looks like a header line names nothing.
    ['CHARSET in a CSV', latin1('CHARSET:1251\nCaf\xe9'), 'CHARSET:1251\nCafé'],
    // UTF-16 without its byte-order mark, either byte order.
    ['a UTF-16LE CSV without a byte-order mark', utf16Bare(csv, false), csv],
    ['a UTF-16BE CSV without a byte-order mark', utf16Bare(csv, true), csv],
    // NUL bytes padding an OFX file, or inside a name, are left out.
    ['an OFX file padded with NUL bytes', Uint8Array.from([...utf8(ofx('CHARSET:NONE', 'Café')), ...new Array(600).fill(0)]), ofx('CHARSET:NONE', 'Café')],
    ['a NUL inside a name', latin1(ofx('CHARSET:1252', 'Caf\x00\xe9')), ofx('CHARSET:1252', 'Café')],
  ])('%s', (_, bytes, text) => {
    expect(decodeStatement(bytes)).toBe(text);
    expect(decodeStatement(bytes)).not.toContain('\ufffd');
  });

  it('reads a chosen file the same way', async () => {
    expect(await readStatementText(new Blob([latin1('Caf\xe9 M\xfcller')]))).toBe('Café Müller');
  });
});
