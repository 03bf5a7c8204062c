-- zorv:up
CREATE TABLE item_log (id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT NOT NULL);
-- A trigger body holds semicolons of its own.
-- zorv:block-begin
CREATE TRIGGER items_log AFTER INSERT ON items
BEGIN
  INSERT INTO item_log (note) VALUES ('item ' || NEW.name);
END;
-- zorv:block-end
INSERT INTO item_log (note) VALUES ('first');
INSERT INTO item_log (note) VALUES ('second');

-- zorv:down
DROP TRIGGER items_log;
DROP TABLE item_log;
