-- The pauses the user set, so that observations reported later from a paused
-- time (imported history, commits) are not recorded either.

CREATE TABLE pauses (
  id       INTEGER PRIMARY KEY,
  start_ms INTEGER NOT NULL,
  end_ms   INTEGER
);

CREATE INDEX pauses_start ON pauses(start_ms);
