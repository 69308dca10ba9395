-- Raw-first schema: observations are immutable facts, classifications are
-- derived and may be produced again. Times are Unix milliseconds in UTC.

CREATE TABLE sources (
  id           TEXT PRIMARY KEY,
  title        TEXT NOT NULL DEFAULT '',
  description  TEXT NOT NULL DEFAULT '',
  extra_schema TEXT CHECK (extra_schema IS NULL OR json_valid(extra_schema)),
  created_at   INTEGER NOT NULL,
  updated_at   INTEGER NOT NULL
);

CREATE TABLE observations (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  ts             INTEGER NOT NULL,
  host           TEXT NOT NULL DEFAULT '',
  source         TEXT NOT NULL REFERENCES sources(id),
  kind           TEXT NOT NULL,
  app            TEXT NOT NULL DEFAULT '',
  title          TEXT NOT NULL DEFAULT '',
  screenshot_ref TEXT NOT NULL DEFAULT '',
  extra          TEXT NOT NULL DEFAULT '{}'
                 CHECK (json_valid(extra) AND json_type(extra) = 'object')
);

CREATE INDEX observations_ts ON observations(ts);
CREATE INDEX observations_source_ts ON observations(source, ts);

CREATE TABLE classifications (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  observation_id INTEGER NOT NULL REFERENCES observations(id) ON DELETE CASCADE,
  ts             INTEGER NOT NULL,
  provider       TEXT NOT NULL,
  model          TEXT NOT NULL DEFAULT '',
  category       TEXT NOT NULL DEFAULT '',
  activity       TEXT NOT NULL DEFAULT '',
  task_id        TEXT,
  confidence     REAL NOT NULL DEFAULT 0,
  error          TEXT NOT NULL DEFAULT '',
  extra          TEXT NOT NULL DEFAULT '{}'
                 CHECK (json_valid(extra) AND json_type(extra) = 'object')
);

CREATE INDEX classifications_observation ON classifications(observation_id);
