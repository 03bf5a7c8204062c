import { describe, expect, it } from 'vitest';
import { forgetDraft, forgetDrafts, keepOnSessionEnd, keptDraft, storeDrafts } from './formDrafts';
import { memoryStorage } from './testStorage';

describe('forms kept when the session ends', () => {
  const ann = { userId: 'ann', bookId: 'home' };

  it('keeps what the open forms hold, for that person and book, until each form forgets it', () => {
    const storage = memoryStorage();
    let memo = 'typed';
    const endEdit = keepOnSessionEnd('edit', () => ({ memo }));
    const endAdd = keepOnSessionEnd('add', () => undefined); // open with nothing typed
    storeDrafts(ann, storage);
    expect(keptDraft(ann, 'edit', storage)).toEqual({ memo: 'typed' });
    expect(keptDraft(ann, 'add', storage)).toBeUndefined();
    // Another person, or another book of Ann's, sees none of it.
    expect(keptDraft({ userId: 'bob', bookId: 'home' }, 'edit', storage)).toBeUndefined();
    expect(keptDraft({ userId: 'ann', bookId: 'other' }, 'edit', storage)).toBeUndefined();

    // A form closed since keeps nothing more; what was kept stays beside what is kept next.
    endEdit();
    memo = 'later';
    const endOther = keepOnSessionEnd('other', () => 'x');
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
    const end = keepOnSessionEnd('edit', () => 'typed');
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

  it('reads nothing from a stored value it cannot read', () => {
    const storage = memoryStorage();
    storage.setItem('zorv.drafts:ann:home', '{not json');
    expect(keptDraft(ann, 'edit', storage)).toBeUndefined();
    storage.setItem('zorv.drafts:ann:home', '[1]');
    expect(keptDraft(ann, 'edit', storage)).toBeUndefined();
  });
});
