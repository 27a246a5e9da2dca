-- @ROWS@ rows (a million in the full run) with values spread by multiplicative hashing, so that every
-- run builds the same table; text of varied length keeps the heap busy with
-- many sizes.
PRAGMA cache_size = -262144;
PRAGMA temp_store = MEMORY;
PRAGMA journal_mode = WAL;

CREATE TABLE item (
  id INTEGER PRIMARY KEY,
  grp INTEGER NOT NULL,
  name TEXT NOT NULL,
  val REAL NOT NULL,
  note TEXT
);

WITH RECURSIVE seq(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM seq WHERE x < @ROWS@)
INSERT INTO item (id, grp, name, val, note)
SELECT x,
       (x * 2654435761) % 1009,
       printf('item-%07d', (x * 7919) % 1000003),
       ((x * 48271) % 2147483647) / 1000.0,
       substr('the quick brown fox jumps over the lazy dog and keeps on running far away', 1 + x % 17, x % 61)
FROM seq;

CREATE INDEX item_grp ON item (grp);
CREATE INDEX item_name ON item (name);
CREATE INDEX item_grp_val ON item (grp, val);

SELECT count(*), count(DISTINCT grp), count(DISTINCT name), printf('%.3f', sum(val)) FROM item;
SELECT grp, count(*) AS n, printf('%.3f', avg(val)), min(name), max(name)
  FROM item GROUP BY grp ORDER BY n DESC, grp LIMIT 10;
SELECT name, grp FROM item WHERE name BETWEEN 'item-0500000' AND 'item-0500020' ORDER BY name;
SELECT count(*) FROM item WHERE note LIKE '%fox%';
SELECT a.grp, count(*) FROM item AS a JOIN item AS b ON a.grp = b.grp AND b.id = a.id + 1009
  WHERE a.id <= 20000 GROUP BY a.grp ORDER BY a.grp LIMIT 5;
SELECT group_concat(name, ',') FROM (SELECT name FROM item WHERE grp = 7 ORDER BY val DESC LIMIT 25);

UPDATE item SET note = upper(note) || note WHERE id % 10 = 0;
DELETE FROM item WHERE grp % 13 = 0;
SELECT count(*), sum(length(note)) FROM item;

CREATE TABLE summary AS
  SELECT grp, count(*) AS n, sum(val) AS total, group_concat(substr(name, 6), ' ') AS names
  FROM item GROUP BY grp;
SELECT count(*), sum(n), sum(length(names)) FROM summary;

VACUUM;
PRAGMA integrity_check;
SELECT count(*) FROM item INDEXED BY item_name WHERE name > 'item-0900000';
