// The household's books, loaded once per page load (a book switch, creation
// or import leaves the page by a full load) and shared by the layout's book
// switcher and the settings of the open book.
import { booksApi, type Book, type BooksCalls } from '../api/records';
import { LoadableStore } from './loadable.svelte';
import { replaceIn } from './records';

export class BooksStore extends LoadableStore {
  books = $state<Book[]>([]);

  constructor(private readonly calls: Pick<BooksCalls, 'list' | 'updateSettings'> = booksApi) {
    super();
  }

  get active(): Book | null {
    return this.books.find((b) => b.isActive) ?? null;
  }

  protected async load(): Promise<void> {
    this.books = (await this.calls.list()) ?? [];
  }

  async updateSettings(id: string, autoReconcileImports: boolean): Promise<Book> {
    const book = await this.calls.updateSettings(id, autoReconcileImports);
    this.books = replaceIn(this.books, book);
    return book;
  }
}

let instance: BooksStore | undefined;

export function useBooks(): BooksStore {
  return (instance ??= new BooksStore());
}
