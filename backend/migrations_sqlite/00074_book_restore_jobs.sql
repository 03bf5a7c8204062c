-- Twin of the PostgreSQL script 00074_book_restore_jobs.
-- The job that restored each book, and who started it: a restore's page
-- that asks after its job once the server has restarted (and forgotten its
-- jobs) learns from this that the book was restored, instead of offering
-- the file again. The row goes with its book; one whose restore was cut
-- short goes with the unfinished book at the next start.

-- zorv:up
CREATE TABLE book_restore_jobs (
    job_id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX idx_book_restore_jobs_book_id ON book_restore_jobs (book_id);
CREATE INDEX idx_book_restore_jobs_user_id ON book_restore_jobs (user_id);

-- zorv:down
DROP TABLE IF EXISTS book_restore_jobs;
