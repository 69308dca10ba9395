-- The classifications a timeline may show, newest last per observation: the
-- timeline rows pick each observation's newest one from this index alone,
-- without reading the rows or sorting them.

CREATE INDEX classifications_usable ON classifications(observation_id, ts, id)
  WHERE error = '' AND category NOT IN ('', 'unknown');
