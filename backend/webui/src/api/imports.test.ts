import { describe, expect, it } from 'vitest';
import { importRequest } from './imports';

// The body as the server reads it: its keys in order.
const sent = (kind: string, options: Parameters<typeof importRequest>[3] = {}) => {
  const { path, body } = importRequest(kind, 'f.x', 'CONTENT', options);
  return [path, JSON.stringify(body)];
};

describe('the body of a reading', () => {
  const csv = { columnMapping: { date: 'D', payee: 'P', amount: 'A' }, dateFormat: '2006-01-02', amountSignConvention: 'standard' };
  it.each([
    ['an OFX file, first reading', 'ofx', { defaultAccountId: 'acc', answers: { invert: [] } }, '/accounts/import/ofx', '{"filename":"f.x","defaultAccountId":"acc","ofxContent":"CONTENT"}'],
    [
      'an OFX file with answers, in the answers order',
      'ofx',
      { answers: { skip: ['b'], invert: [''], assignments: [{ reference: 'a', accountId: 'x' }] } },
      '/accounts/import/ofx',
      '{"filename":"f.x","invert":[""],"assignments":[{"reference":"a","accountId":"x"}],"skip":["b"],"ofxContent":"CONTENT"}',
    ],
    ['a PDF with a forced format', 'pdf', { profileId: 'p1', csv }, '/accounts/import/pdf', '{"filename":"f.x","content":"CONTENT","profileId":"p1"}'],
    [
      'a spreadsheet of a saved format',
      'csv',
      { csv: { ...csv, profileId: 'c1', invertAmount: true } },
      '/accounts/import/csv',
      '{"filename":"f.x","content":"CONTENT","columnMapping":{"date":"D","payee":"P","amount":"A"},"dateFormat":"2006-01-02","amountSignConvention":"standard","profileId":"c1"}',
    ],
    [
      'a spreadsheet mapped by hand, reversed',
      'csv',
      { csv: { ...csv, invertAmount: true }, answers: { createAccounts: [{ reference: '', name: 'N', type: 'checking' }] } },
      '/accounts/import/csv',
      '{"filename":"f.x","createAccounts":[{"reference":"","name":"N","type":"checking"}],"content":"CONTENT","columnMapping":{"date":"D","payee":"P","amount":"A"},"dateFormat":"2006-01-02","amountSignConvention":"standard","invertAmount":true}',
    ],
    ['a spreadsheet not reversed sends no switch', 'csv', { csv: { ...csv, invertAmount: false } }, '/accounts/import/csv', '{"filename":"f.x","content":"CONTENT","columnMapping":{"date":"D","payee":"P","amount":"A"},"dateFormat":"2006-01-02","amountSignConvention":"standard"}'],
  ])('%s', (_, kind, options, path, body) => {
    expect(sent(kind, options)).toEqual([path, body]);
  });
});
