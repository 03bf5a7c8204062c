import { describe, expect, it } from 'vitest';
import { forgetDraft, forgetDrafts, keepDraft, keptDraft, keptFormWords, keptWords, reloadedFormWords, saveDraft, storeDrafts } from './formDrafts';
import { memoryStorage } from './testStorage';

describe('forms kept when the session ends', () => {
  const ann = { userId: 'ann', bookId: 'home' };

  it('keeps what the open forms hold, for that person and book, until each form forgets it', () => {
    const storage = memoryStorage();
    let memo = 'typed';
    const endEdit = keepDraft('edit', () => ({ memo }));
    const endAdd = keepDraft('add', () => undefined); // open with nothing typed
    storeDrafts(ann, storage);
    expect(keptDraft(ann, 'edit', storage)).toEqual({ memo: 'typed' });
    expect(keptDraft(ann, 'add', storage)).toBeUndefined();
    // Another person, or another book of Ann's, sees none of it.
    expect(keptDraft({ userId: 'bob', bookId: 'home' }, 'edit', storage)).toBeUndefined();
    expect(keptDraft({ userId: 'ann', bookId: 'other' }, 'edit', storage)).toBeUndefined();

    // A form closed since keeps nothing more; what was kept stays beside what is kept next.
    endEdit();
    memo = 'later';
    const endOther = keepDraft('other', () => 'x');
    storeDrafts(ann, storage);
    expect([keptDraft(ann, 'edit', storage), keptDraft(ann, 'other', storage)]).toEqual([{ memo: 'typed' }, 'x']);
    forgetDraft(ann, 'edit', storage);
    forgetDraft(ann, 'other', storage);
    expect(storage.length).toBe(0);
    endAdd();
    endOther();
  });

  it('forgets every book of the person who signs out, and no one else', () => {
    const storage = memoryStorage();
    const end = keepDraft('edit', () => 'typed');
    storeDrafts(ann, storage);
    storeDrafts({ userId: 'ann', bookId: 'other' }, storage);
    storeDrafts({ userId: 'annie', bookId: 'home' }, storage);
    end();
    storage.setItem('zorv.features.x', '1');
    forgetDrafts('ann', storage);
    expect(keptDraft(ann, 'edit', storage)).toBeUndefined();
    expect(keptDraft({ userId: 'annie', bookId: 'home' }, 'edit', storage)).toBe('typed');
    expect(storage.getItem('zorv.features.x')).toBe('1');
  });

  it('keeps a form as it is typed, for a reload, and says why it was kept', () => {
    const storage = memoryStorage();
    saveDraft(ann, 'add:a', { payee: 'Bak' }, storage);
    saveDraft(ann, 'add:a', { payee: 'Bakery' }, storage);
    saveDraft(ann, 'add:b', { payee: 'Rent' }, storage);
    expect([keptDraft(ann, 'add:a', storage), keptDraft(ann, 'add:b', storage)]).toEqual([{ payee: 'Bakery' }, { payee: 'Rent' }]);
    expect(keptWords(ann, storage)).toBe(reloadedFormWords);
    // Emptied again: nothing of it is kept.
    saveDraft(ann, 'add:b', undefined, storage);
    expect(keptDraft(ann, 'add:b', storage)).toBeUndefined();

    // The session ends: every open form is kept, and given back with the session's words, until something is typed again.
    const end = keepDraft('edit', () => ({ memo: 'cake' }));
    storeDrafts(ann, storage);
    end();
    expect(keptWords(ann, storage)).toBe(keptFormWords);
    expect(keptDraft(ann, '#sessionEnded', storage)).toBeUndefined();
    saveDraft(ann, 'add:a', { payee: 'Bakery' }, storage); // given back as it was
    expect(keptWords(ann, storage)).toBe(keptFormWords);
    saveDraft(ann, 'add:a', { payee: 'Bakery 2' }, storage);
    expect(keptWords(ann, storage)).toBe(reloadedFormWords);
    forgetDraft(ann, 'add:a', storage);
    forgetDraft(ann, 'edit', storage);
    expect(storage.length).toBe(0);
  });

  it('reads nothing from a stored value it cannot read', () => {
    const storage = memoryStorage();
    storage.setItem('zorv.drafts:ann:home', '{not json');
    expect(keptDraft(ann, 'edit', storage)).toBeUndefined();
    storage.setItem('zorv.drafts:ann:home', '[1]');
    expect(keptDraft(ann, 'edit', storage)).toBeUndefined();
  });
});
