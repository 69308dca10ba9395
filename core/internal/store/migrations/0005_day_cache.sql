-- Report days already built, so that a long range is not built again from
-- its rows. A write that touches an observation, a classification or a pause
-- bumps the version of the UTC days it falls in; the triggers do it, so the
-- bump is in the writer's own transaction whatever path writes. A cached
-- local day holds while the versions of the UTC days it overlaps still add up
-- to the stamp it was stored with (versions only grow).

CREATE TABLE day_versions (
  utc_day INTEGER PRIMARY KEY,  -- floor(Unix milliseconds / 86400000)
  version INTEGER NOT NULL
);

CREATE TABLE report_days (
  key   TEXT NOT NULL,     -- zone and a hash of the timeline options and rules
  day   TEXT NOT NULL,     -- local date "YYYY-MM-DD"
  stamp INTEGER NOT NULL,  -- the sum of the overlapped UTC days' versions
  body  BLOB NOT NULL,
  PRIMARY KEY (key, day)
) WITHOUT ROWID;

CREATE TRIGGER observations_day_insert AFTER INSERT ON observations BEGIN
  INSERT INTO day_versions VALUES ((NEW.ts - ((NEW.ts % 86400000) + 86400000) % 86400000) / 86400000, 1)
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER observations_day_update AFTER UPDATE ON observations BEGIN
  INSERT INTO day_versions VALUES ((OLD.ts - ((OLD.ts % 86400000) + 86400000) % 86400000) / 86400000, 1)
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
  INSERT INTO day_versions VALUES ((NEW.ts - ((NEW.ts % 86400000) + 86400000) % 86400000) / 86400000, 1)
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER observations_day_delete AFTER DELETE ON observations BEGIN
  INSERT INTO day_versions VALUES ((OLD.ts - ((OLD.ts % 86400000) + 86400000) % 86400000) / 86400000, 1)
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

-- A classification counts on its observation's day. When the observation
-- itself is being deleted it is gone here; its own trigger bumps the day.
CREATE TRIGGER classifications_day_insert AFTER INSERT ON classifications BEGIN
  INSERT INTO day_versions
    SELECT (o.ts - ((o.ts % 86400000) + 86400000) % 86400000) / 86400000, 1 FROM observations o
    WHERE o.id = NEW.observation_id
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER classifications_day_update AFTER UPDATE ON classifications BEGIN
  INSERT INTO day_versions
    SELECT (o.ts - ((o.ts % 86400000) + 86400000) % 86400000) / 86400000, 1 FROM observations o
    WHERE o.id IN (OLD.observation_id, NEW.observation_id)
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER classifications_day_delete AFTER DELETE ON classifications BEGIN
  INSERT INTO day_versions
    SELECT (o.ts - ((o.ts % 86400000) + 86400000) % 86400000) / 86400000, 1 FROM observations o
    WHERE o.id = OLD.observation_id
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

-- A pause counts on the days of its start and of its end.
CREATE TRIGGER pauses_day_insert AFTER INSERT ON pauses BEGIN
  INSERT INTO day_versions
    SELECT (t - ((t % 86400000) + 86400000) % 86400000) / 86400000, 1
    FROM (SELECT NEW.start_ms AS t UNION SELECT NEW.end_ms) WHERE t IS NOT NULL
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER pauses_day_update AFTER UPDATE ON pauses BEGIN
  INSERT INTO day_versions
    SELECT (t - ((t % 86400000) + 86400000) % 86400000) / 86400000, 1
    FROM (SELECT OLD.start_ms AS t UNION SELECT OLD.end_ms UNION SELECT NEW.start_ms UNION SELECT NEW.end_ms)
    WHERE t IS NOT NULL
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER pauses_day_delete AFTER DELETE ON pauses BEGIN
  INSERT INTO day_versions
    SELECT (t - ((t % 86400000) + 86400000) % 86400000) / 86400000, 1
    FROM (SELECT OLD.start_ms AS t UNION SELECT OLD.end_ms) WHERE t IS NOT NULL
    ON CONFLICT (utc_day) DO UPDATE SET version = version + 1;
END;
